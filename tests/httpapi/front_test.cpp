// The HTTP front called directly: CORS, the request gate, routing with its 301 and 404,
// /health, and the JSON reply writer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "httpapi/server.h"
#include "support/http_server.h"

namespace httpapi {
namespace {

// The one origin MakeServer's AllowOrigin accepts; any other value, including an empty one, is
// refused.
constexpr std::string_view kGood = "https://good.example";

// The seven headers sent to an allowed origin. StatusBodyAndCors requires each exactly once when
// CORS applies and none of them otherwise.
const std::vector<std::pair<std::string, std::string>> kCorsHeaders{
    {"Access-Control-Allow-Origin", std::string(kGood)},
    {"Vary", "Origin"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Private-Network", "true"},
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, X-Tavro-Sign"},
    {"Access-Control-Max-Age", "600"},
};

// The store's name "fakestore" comes back as the backend in /health bodies.
Server MakeServer() {
  Config cfg;
  cfg.Store = std::make_shared<testsupport::NamedStore>("fakestore");
  cfg.AllowOrigin = [](std::string_view origin) { return origin == kGood; };
  return Server::New(std::move(cfg));
}

// target is path plus "?" and query when the query is non-empty; for example path "//health" with
// query "a=1&b=%20" gives target "//health?a=1&b=%20".
http::Request MakeRequest(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string query = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
  r.headers = std::move(headers);
  return r;
}

// Runs the handler synchronously on a default Response and returns whatever it wrote.
http::Response Call(const http::Handler& h, const http::Request& r) {
  http::Response w;
  h(r, w);
  return w;
}

// Does no escaping, so it is only used with messages that contain no quotes, backslashes or <>&.
std::string ErrorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// TAVRO_VERSION is joined by literal concatenation at compile time. autostart is inserted as raw
// JSON, and the member is left out entirely when it is empty.
std::string HealthBody(std::string_view backend, std::string_view autostart = {}) {
  std::string body = "{\"ok\":true,\"host\":\"tavro-sign\",\"version\":\"" TAVRO_VERSION "\",\"backend\":\"" +
                     std::string(backend) + "\",\"capabilities\":[\"certificates\",\"sign\"]";
  if (!autostart.empty()) body += ",\"autostart\":" + std::string(autostart);
  return body + "}\n";
}

// Counts headers whose name matches exactly, case included; used to catch duplicates and to prove
// absence.
int Count(const http::Response& w, std::string_view name) {
  int n = 0;
  for (const auto& h : w.headers) n += h.first == name;
  return n;
}

struct FrontCase {
  const char* name;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  // Compared byte for byte, trailing newline included.
  std::string body;  // exact
  bool cors;         // the seven headers present (else none of them)
};

class FrontTest : public ::testing::TestWithParam<FrontCase> {};

// When the expected body is JSON, the Content-Type must be application/json as well.
TEST_P(FrontTest, StatusBodyAndCors) {
  const FrontCase& c = GetParam();
  const Server s = MakeServer();
  const http::Response w = Call(s.Handler(), MakeRequest(c.method, c.path, c.headers));
  EXPECT_EQ(w.status, c.status);
  EXPECT_EQ(w.body, c.body);
  for (const auto& [name, value] : kCorsHeaders) {
    if (c.cors) {
      EXPECT_EQ(w.Get(name), value) << name;
      EXPECT_EQ(Count(w, name), 1) << name;
    } else {
      // Zero matches is required, so a refused origin must get none of the seven headers, not just
      // a different value.
      EXPECT_FALSE(Count(w, name)) << name;
    }
  }
  if (c.body.starts_with("{")) {
    EXPECT_EQ(w.Get("Content-Type"), "application/json");
  }
}

const std::pair<std::string, std::string> kOrigin{"Origin", std::string(kGood)};
const std::pair<std::string, std::string> kBadOrigin{"Origin", "https://evil.example"};
const std::pair<std::string, std::string> kSignHeader{"X-Tavro-Sign", "1"};
const std::string kNotFound = "404 page not found\n";

// Taken together, the cases show the following. An OPTIONS request always gets 204, even from a
// refused origin or for an unknown path. Method names are case-sensitive, so "options" and "post"
// are ordinary methods. The sign header name matches in any case, but an empty value counts as
// missing. An empty first Origin refuses the request even when an allowed one follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrontTest,
    ::testing::Values(
        FrontCase{"PreflightAllowed", "OPTIONS", "/sign", {kOrigin}, 204, "", true},
        FrontCase{"PreflightRefusedOrigin", "OPTIONS", "/sign", {kBadOrigin}, 204, "", false},
        FrontCase{"PreflightUnknownPathNoOrigin", "OPTIONS", "/no/such/path", {}, 204, "", false},
        FrontCase{"PreflightUncleanPath", "OPTIONS", "//sign", {kOrigin}, 204, "", true},
        FrontCase{"LowerCaseOptionsIsNoPreflight", "options", "/health", {kOrigin}, 405, ErrorBody("GET only"), true},
        FrontCase{"HealthNoOrigin", "GET", "/health", {}, 200, HealthBody("fakestore"), false},
        FrontCase{"HealthAllowedOrigin", "GET", "/health", {kOrigin}, 200, HealthBody("fakestore"), true},
        FrontCase{"HealthRefusedOrigin", "GET", "/health", {kBadOrigin}, 200, HealthBody("fakestore"), false},
        FrontCase{"HealthHead", "HEAD", "/health", {}, 405, ErrorBody("GET only"), false},
        FrontCase{"HealthPost", "POST", "/health", {kOrigin}, 405, ErrorBody("GET only"), true},
        FrontCase{"CertificatesGet", "GET", "/certificates", {}, 405, ErrorBody("POST only"), false},
        FrontCase{"CertificatesGetWithOrigin", "GET", "/certificates", {kOrigin}, 405, ErrorBody("POST only"), true},
        FrontCase{"SignLowerCasePost", "post", "/sign", {kOrigin, kSignHeader}, 405, ErrorBody("POST only"), true},
        FrontCase{"SignNoSignHeader", "POST", "/sign", {kOrigin}, 403, ErrorBody("missing X-Tavro-Sign header"), true},
        FrontCase{"SignEmptySignHeader", "POST", "/sign", {kOrigin, {"x-tavro-sign", ""}}, 403,
                  ErrorBody("missing X-Tavro-Sign header"), true},
        FrontCase{"SignRefusedOrigin", "POST", "/sign", {kBadOrigin, kSignHeader}, 403,
                  ErrorBody("missing or disallowed Origin"), false},
        FrontCase{"SignNoOrigin", "POST", "/sign", {kSignHeader}, 403, ErrorBody("missing or disallowed Origin"), false},
        FrontCase{"SignEmptyFirstOrigin", "POST", "/certificates", {{"Origin", ""}, kOrigin, kSignHeader}, 403,
                  ErrorBody("missing or disallowed Origin"), false},
        FrontCase{"TrailingSlashNotFound", "GET", "/health/", {}, 404, kNotFound, false},
        FrontCase{"CaseMattersInPaths", "GET", "/Health", {}, 404, kNotFound, false},
        FrontCase{"UnknownPathKeepsCors", "POST", "/nope", {kOrigin}, 404, kNotFound, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The 404 is the only plain-text reply here, and it carries nosniff.
TEST(Front, NotFoundIsPlainText) {
  const http::Response w = Call(MakeServer().Handler(), MakeRequest("GET", "/missing"));
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
}

// The redirect comes before routing and method checks, so GET and POST alike get 301. Dot segments
// and doubled slashes collapse, "/../.." stops at "/", a trailing slash is kept, the query is
// carried over as is, and a space in the path becomes %20.
TEST(Front, UncleanPathsRedirectBeforeRouting) {
  struct Case {
    std::string path, query, location;
  };
  const std::vector<Case> cases{
      {"//health", "", "/health"},
      {"/a/./b", "", "/a/b"},
      {"/x/../health", "", "/health"},
      {"/../..", "", "/"},
      {"/a//b/", "", "/a/b/"},
      {"/sign/.", "", "/sign"},
      {"//health", "a=1&b=%20", "/health?a=1&b=%20"},
      {"/a b//c", "", "/a%20b/c"},
  };
  // One handler serves every case, so no state left by one redirect can change the next.
  const http::Handler h = MakeServer().Handler();
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      const http::Response w = Call(h, MakeRequest(method, c.path, {kOrigin}, c.query));
      EXPECT_EQ(w.status, 301) << c.path << " " << method;
      EXPECT_EQ(w.Get("Location"), c.location) << c.path;
      EXPECT_FALSE(w.body.empty());
      // The redirect still carries CORS for the allowed origin.
      EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), kGood);
    }
  }
}

// The gate matches the lower-case "origin" header name. On success it returns the origin and
// writes nothing to the response, leaving the reply to the route.
TEST(Front, GatePassesAllowedSigningRequest) {
  const Server s = MakeServer();
  http::Response w;
  const auto origin = requireSigningRequest(s, MakeRequest("POST", "/sign", {{"origin", std::string(kGood)}, kSignHeader}), w);
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(*origin, kGood);
  EXPECT_TRUE(w.headers.empty());
  EXPECT_TRUE(w.body.empty());
}

// Without a store /health still answers (with an empty backend), and the signing routes
// refuse instead of reaching for the store.
TEST(Front, SigningRoutesWithoutAStoreRefuse) {
  Config cfg;
  cfg.AllowOrigin = [](std::string_view origin) { return origin == kGood; };
  const Server s = Server::New(std::move(cfg));
  const http::Handler h = s.Handler();
  EXPECT_EQ(Call(h, MakeRequest("GET", "/health")).body, HealthBody(""));
  for (const char* path : {"/sign", "/certificates"}) {
    const http::Response w = Call(h, MakeRequest("POST", path, {{"Origin", std::string(kGood)}, kSignHeader}));
    EXPECT_EQ(w.status, 503) << path;
    EXPECT_EQ(w.body, ErrorBody("no signing store is available")) << path;
  }
}

TEST(Front, HealthCarriesAutostartOnlyOnceSet) {
  Server s = MakeServer();
  // A handler taken before SetAutostart must still see the later state, so handlers read shared
  // state rather than a copy made when they were taken.
  const http::Handler serving = s.Handler();  // taken before the state is attached, as start-up does
  EXPECT_EQ(Call(serving, MakeRequest("GET", "/health")).body, HealthBody("fakestore"));

  autostart::State state;
  state.Configured = true;
  state.Method = autostart::kMethodTask;
  s.SetAutostart(state);
  for (const http::Handler& h : {serving, s.Handler()}) {
    EXPECT_EQ(Call(h, MakeRequest("GET", "/health")).body,
              HealthBody("fakestore", R"({"configured":true,"method":"task"})"));
  }
}

// The reader polls until the body changes. Any changed body must equal the full new form, so a
// half-applied state would fail. If the change never becomes visible, the loop never ends and join
// blocks.
TEST(Front, AutostartAttachedWhileServing) {
  Server s = MakeServer();
  const http::Handler h = s.Handler();
  std::atomic<bool> seen = false;
  std::thread reader([&] {
    while (!seen) {
      const std::string body = Call(h, MakeRequest("GET", "/health")).body;
      if (body != HealthBody("fakestore")) {
        // State.Configured stays at its default false and Method is left unset, so the object
        // holds only configured and repaired, unlike the "task" case above.
        EXPECT_EQ(body, HealthBody("fakestore", R"({"configured":false,"repaired":true})"));
        seen = true;
      }
    }
  });
  autostart::State state;
  state.Repaired = true;
  s.SetAutostart(state);
  reader.join();
}

// New fills in Now and AllowOrigin when the Config omits them, and the filled-in AllowOrigin
// refuses every origin.
TEST(Front, NewRefusesEveryOriginByDefault) {
  Config cfg;
  cfg.Store = std::make_shared<testsupport::NamedStore>("x");
  const Server s = Server::New(std::move(cfg));
  ASSERT_TRUE(s.cfg().Now && s.cfg().AllowOrigin);
  const http::Handler h = s.Handler();
  const http::Response pre = Call(h, MakeRequest("OPTIONS", "/sign", {kOrigin}));
  EXPECT_EQ(pre.status, 204);
  // A refused preflight still gets 204, but with no headers at all.
  EXPECT_TRUE(pre.headers.empty());
  const http::Response sign = Call(h, MakeRequest("POST", "/sign", {kOrigin, kSignHeader}));
  EXPECT_EQ(sign.body, ErrorBody("missing or disallowed Origin"));
  // Logf with no sink set must accept a format call and do nothing.
  s.cfg().Logf("no sink: %s", "nothing happens");
}

TEST(Front, ErrorTextIsEscapedForHtml) {
  http::Response w;
  writeError(w, 502, "bad <cert> & \"key\"");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"bad \\u003ccert\\u003e \\u0026 \\\"key\\\"\"}\n");
}

// A content-type set in lower case is replaced rather than joined, leaving a single header; the
// body gets a trailing newline.
TEST(Front, WriteJSONReplacesContentType) {
  http::Response w;
  w.Set("content-type", "text/plain");
  base::JsonWriter j;
  j.BeginArray().EndArray();
  writeJSON(w, 200, j);
  EXPECT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "[]\n");
}

}  // namespace
}  // namespace httpapi
