// The real Linux program over a PKCS#12 file holding several certificates and keys: the
// listing's eligible and rejected sets in lenient and strict mode and with extra roots,
// signatures checked with the openssl command line, concurrent signing, an unknown
// thumbprint, and a wrong password at start-up.
#include <signal.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::fs::path;
namespace json = boost::json;

constexpr const char* kPassword = "fixture-only";  // the fixture's test-only password
constexpr const char* kOrigin = "http://localhost:3000";

const path kFixtures = path(TAVRO_FIXTURES_DIR);
const path kStoreFile = kFixtures / "multi" / "store.p12";
const path kRootsDir = kFixtures / "multi" / "roots";

// Fixture names by thumbprint and thumbprints by name (multi/thumbprints.txt).
struct Names {
  std::map<std::string, std::string> byThumbprint, thumbprintOf;
};
// Thumbprints are read from the fixture file once, on first use, as whitespace-separated name and
// thumbprint pairs; the function-local static is initialised once even when several threads call
// tp() at the same time, as the concurrent signing below does.
const Names& names() {
  static const Names n = [] {
    Names out;
    std::istringstream in(e2e::ReadFile(kFixtures / "multi" / "thumbprints.txt"));
    // Reading stops at the first failed extraction, so a trailing name without a thumbprint is
    // dropped, and a repeated name or thumbprint overwrites the earlier entry.
    for (std::string name, tp; in >> name >> tp;) {
      out.byThumbprint[tp] = name;
      out.thumbprintOf[name] = tp;
    }
    return out;
  }();
  return n;
}
// Throws std::out_of_range for a name the fixture file lacks, rather than returning an empty
// thumbprint.
std::string tp(const std::string& name) { return names().thumbprintOf.at(name); }

// Each byte becomes two lowercase digits, high nibble first, e.g. byte 0xA7 gives "a7"; an empty
// string gives an empty string.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Bytes are taken as unsigned char so values of 0x80 and above shift as 0–255 instead of as
  // negative numbers.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class SigningEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails early if the fixture file yields other than seven distinct names, before any program
    // is started.
    ASSERT_EQ(names().thumbprintOf.size(), 7u);
    // A program stopped by an earlier test may take a moment to let go of its port.
    const auto busy = e2e::WaitPortsFree(e2e::kProgramPorts, 10s);
    // The optional holds the first port still busy; it is dereferenced only in the failure
    // message.
    ASSERT_FALSE(busy) << "port " << *busy << " is busy; these tests need 13913-13916";
  }

  path logFile() const { return tmp_.path() / "config" / "tavro-sign" / "tavro-sign.log"; }

  // The program over the fixture store; the password goes in the environment, never on the
  // command line.
  std::unique_ptr<e2e::Process> start(const std::vector<std::string>& extra, const std::string& password = kPassword) {
    std::map<std::string, std::string> env = e2e::ProgramEnv(tmp_.path());
    env["TAVRO_SIGN_P12_PASSWORD"] = password;
    std::vector<std::string> args{TAVRO_SIGN_BINARY, "-pkcs12", kStoreFile.string(), "-allow-http-localhost"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<e2e::Process>(args, env, tmp_.path());
  }

  // Starts the program and waits for its listening line.
  std::unique_ptr<e2e::Process> serve(const std::vector<std::string>& extra) {
    auto agent = start(extra);
    // A failed wait is recorded with EXPECT rather than ASSERT, so callers check port_ for 0
    // themselves.
    port_ = agent->waitListening(30s);
    EXPECT_EQ(port_, 13913) << agent->out() << agent->err();
    return agent;
  }

  static void stop(e2e::Process& agent) { e2e::Stop(agent); }

  e2e::Reply post(const std::string& route, const std::string& body) const {
    // Every POST carries the same Origin and X-Tavro-Sign headers.
    return e2e::Request(port_, "POST", route,
                        {{"Origin", kOrigin}, {"X-Tavro-Sign", "1"}, {"Content-Type", "application/json"}}, body);
  }

  e2e::Reply sign(const std::string& digestHex, const std::string& thumbprint) const {
    // The context value comes back in the program's log as context="end-to-end", which the signing
    // test looks for.
    json::object body{{"digest", digestHex}, {"thumbprint", thumbprint}, {"context", "end-to-end"}};
    return post("/sign", json::serialize(body));
  }

  // Checks a /sign reply independently of the program: the certificate is the one named,
  // and the signature is RSASSA-PKCS1-v1_5 with SHA-1 over the 32 digest bytes by its key.
  void expectVerifies(const e2e::Reply& reply, const std::string& digest, const std::string& thumbprint) {
    // An ASSERT here returns only from this helper; the calling test goes on with its next
    // request.
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::object o = json::parse(reply.body).as_object();
    EXPECT_EQ(o.at("thumbprint").as_string(), thumbprint);
    // SignatureProblem reports success as an empty string, so any text it returns is shown as the
    // mismatch.
    EXPECT_EQ(e2e::SignatureProblem(tmp_.path(), std::string(o.at("signature").as_string()),
                                    std::string(o.at("certificate").as_string()), digest, thumbprint),
              "");
  }

  e2e::TempDir tmp_;
  int port_ = 0;
};

// Rejection reasons are compared whole, so each must match the program's wording exactly.
constexpr const char* kExpired = "this certificate is expired or not yet valid";
constexpr const char* kNoDigitalSignature =
    "this certificate cannot be used for signing (no digitalSignature key usage)";
constexpr const char* kCA = "this is a Certifying Authority certificate, not a Digital Signature Certificate";
constexpr const char* kNoChain = "this certificate does not chain to a recognised CCA-India root";
constexpr const char* kNotIndian = "this does not look like a CCA-India Digital Signature Certificate";

// Listings are compared as ordered vectors, so the program must list certificates in the order
// each case gives.
TEST_F(SigningEndToEnd, ListingSortsTheFileIntoEligibleAndRejected) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> eligible;
    std::vector<std::pair<std::string, std::string>> rejected;  // name, reason
  };
  const std::string roots = kRootsDir.string();
  const Case cases[] = {
      {"lenient",
       {},
       {"eligible"},
       {{"expired", kExpired},
        {"ca", kCA},
        {"nonrep", kNoDigitalSignature},
        {"foreign", kNotIndian},
        {"chained", kNotIndian}}},
      {"strict",
       {"-strict"},
       {},
       {{"eligible", kNoChain},
        {"expired", kExpired},
        {"ca", kCA},
        {"nonrep", kNoDigitalSignature},
        {"foreign", kNoChain},
        {"chained", kNoChain}}},
      {"lenient with roots",
       {"-roots", roots},
       {"eligible", "chained"},
       {{"expired", kExpired}, {"ca", kCA}, {"nonrep", kNoDigitalSignature}, {"foreign", kNotIndian}}},
      {"strict with roots",
       {"-strict", "-roots", roots},
       {"chained"},
       {{"eligible", kNoChain},
        {"expired", kExpired},
        {"ca", kCA},
        {"nonrep", kNoDigitalSignature},
        {"foreign", kNoChain}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = serve(c.args);
    // Skips the requests when the program did not listen; serve has already recorded that failure.
    if (port_ == 0) continue;
    const e2e::Reply reply = post("/certificates", "");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::object o = json::parse(reply.body).as_object();

    std::vector<std::string> eligible;
    std::vector<std::pair<std::string, std::string>> rejected;
    bool rootsGiven = std::find(c.args.begin(), c.args.end(), "-roots") != c.args.end();
    auto check = [&](const json::object& info) {
      const std::string name = names().byThumbprint.at(std::string(info.at("thumbprint").as_string()));
      EXPECT_TRUE(info.at("hasPrivateKey").as_bool()) << name;
      // Only "chained", and only when -roots is given, may report a verified chain; each other
      // case must report false.
      EXPECT_EQ(info.at("chainVerified").as_bool(), rootsGiven && name == "chained") << name;
      return name;
    };
    for (const json::value& v : o.at("certificates").as_array()) {
      const json::object& info = v.as_object();
      eligible.push_back(check(info));
      // Eligible entries must not carry a reason field.
      EXPECT_FALSE(info.contains("reason"));
    }
    for (const json::value& v : o.at("rejected").as_array()) {
      const json::object& info = v.as_object();
      rejected.emplace_back(check(info), std::string(info.at("reason").as_string()));
    }
    EXPECT_EQ(eligible, c.eligible);
    EXPECT_EQ(rejected, c.rejected);
    // The log is read only after the program has been stopped.
    stop(*agent);
    if (rootsGiven) {
      // The expected line records one file added from the roots directory.
      EXPECT_NE(e2e::ReadFile(logFile()).find("roots added from " + roots + ": 1 file(s)\n"), std::string::npos);
    }
  }
}

TEST_F(SigningEndToEnd, SignaturesVerifyWithTheOpensslTool) {
  auto agent = serve({});
  ASSERT_NE(port_, 0);
  const std::string digest = e2e::ReadFile(kFixtures / "p12" / "digest.bin");
  ASSERT_EQ(digest.size(), 32u);
  {
    SCOPED_TRACE("one request");
    expectVerifies(sign(hex(digest), tp("eligible")), digest, tp("eligible"));
  }

  // Eight at once, each with its own digest.
  std::mt19937 random(7);
  std::vector<std::string> digests(8);
  for (auto& d : digests) {
    // Only the low eight bits of each draw are kept, giving 32 random bytes per digest.
    for (int i = 0; i < 32; ++i) d += static_cast<char>(random() & 0xff);
  }
  std::vector<e2e::Reply> replies(digests.size());
  {
    // Each jthread joins when this block ends, so every reply is filled before it is checked; each
    // thread writes only its own slot and takes i by value.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < digests.size(); ++i) {
      threads.emplace_back([&, i] { replies[i] = sign(hex(digests[i]), tp("eligible")); });
    }
  }
  for (std::size_t i = 0; i < digests.size(); ++i) {
    SCOPED_TRACE("concurrent request " + std::to_string(i));
    expectVerifies(replies[i], digests[i], tp("eligible"));
  }

  // A thumbprint the file does not hold.
  const std::string unknown = "00112233445566778899aabbccddeeff00112233";
  // A thumbprint that is well formed but absent must give 404 with this exact body, including its
  // trailing newline.
  const e2e::Reply missing = sign(hex(digest), unknown);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"no eligible certificate with that thumbprint is available\"}\n");

  stop(*agent);
  const std::string log = e2e::ReadFile(logFile());
  // The log keeps only the first eight hex digits of the digest, followed by an ellipsis, and
  // records requests that fail as well as those that succeed.
  EXPECT_NE(log.find(std::string("sign origin=") + kOrigin + " thumbprint=" + unknown + " digest=" +
                     hex(digest).substr(0, 8) + "\u2026 context=\"end-to-end\"\n"),
            std::string::npos)
      << log;
  // The store password must never appear in the log.
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(SigningEndToEnd, WrongPasswordEndsStartUpNamingTheFile) {
  const std::string wrong = "Not-The-Fixture-Password";
  auto agent = start({}, wrong);
  // Start-up ends with status 1 and nothing on standard output.
  EXPECT_EQ(agent->wait(30s), 1);
  EXPECT_EQ(agent->out(), "");
  const std::string err = agent->err();
  EXPECT_NE(err.find("PKCS#12 file \"" + kStoreFile.string() + "\": wrong password, or the file is damaged"),
            std::string::npos)
      << err;
  // The wrong password must not be echoed, neither on standard error nor in the log.
  EXPECT_EQ(err.find(wrong), std::string::npos);
  EXPECT_EQ(e2e::ReadFile(logFile()).find(wrong), std::string::npos);
}

}  // namespace

// Boost.JSON compiled into this program (header-only use).
#include <boost/json/src.hpp>
