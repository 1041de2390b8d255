// POST /certificates: eligible and rejected lists, dropped certificates, the log line, the
// store failure, and the strict switch.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "certmeta/certinfo.h"
#include "httpapi/server.h"
#include "support/fake_store.h"
#include "support/pem_cert.h"

namespace {

namespace json = boost::json;
using crypto::Attribute;

constexpr std::string_view kOrigin = "https://app.example";

// Builds midnight UTC of a calendar date through sys_days. kNow, 2025-06-01, lies after every
// fixture's not_before of 2024-01-01, after the expired not_after of 2025-01-01 and before the
// valid one of 2027-01-01.
base::Seconds Utc(int y, unsigned mo, unsigned d) { return std::chrono::sys_days(std::chrono::year(y) / mo / d); }
const base::Instant kNow = Utc(2025, 6, 1);

// A certificate object with just the fields the listing looks at.
struct Entry {
  // Also used as the DER bytes, so each entry gets its own thumbprint and its common name shows up
  // in the lists.
  std::string cn;
  // The defaults describe a certificate that the non-strict listing accepts; each fixture changes
  // only the field that should get it rejected.
  bool indianIssuer = true;
  bool expired = false;
  bool ca = false;
  std::uint16_t usage = crypto::kKeyUsageDigitalSignature | crypto::kKeyUsageNonRepudiation;
};

// key sets whether the candidate reports a private key. In SortsEligibleRejectedAndDropped, the
// two candidates built with false appear in neither list in either mode, so a missing key drops a
// certificate before any rejection reason is given.
signer::Candidate Cand(const Entry& s, bool key = true) {
  crypto::Certificate::Fields f;
  f.der = base::Bytes(s.cn.begin(), s.cn.end());  // distinct thumbprints
  f.subject = {{"2.5.4.6", "IN", 19}, {"2.5.4.3", s.cn, 12}};
  // Only the issuer CN changes. With "Acme Issuing CA" the non-strict listing rejects the entry as
  // not looking Indian, while the default name passes that name check.
  f.issuer = {{"2.5.4.6", "IN", 19}, {"2.5.4.3", s.indianIssuer ? "e-Mudhra Sub CA" : "Acme Issuing CA", 12}};
  f.has_serial = true;
  // A one-byte magnitude of 1, which the wire form prints as serialNumber "1".
  f.serial_magnitude = {0x01};
  f.not_before = Utc(2024, 1, 1);
  f.not_after = s.expired ? Utc(2025, 1, 1) : Utc(2027, 1, 1);
  f.key_usage = s.usage;
  f.is_ca = s.ca;
  return {testsupport::MakeCert(std::move(f)), key};
}

// Keeps the store, the captured log lines and the Now call count across calls, but builds a new
// Server on each Call; tests that make several calls reset lines and nowCalls themselves.
struct Harness {
  std::shared_ptr<testsupport::FakeStore> store = std::make_shared<testsupport::FakeStore>();
  std::vector<std::string> lines;
  int nowCalls = 0;

  // strict maps to Policy.RequireChainVerified. The default Trust holds no pools, so nothing can
  // chain, and method defaults to POST so only the gate test has to pass another.
  http::Response Call(bool strict, certmeta::Trust trust = {}, std::string method = "POST") {
    httpapi::Config cfg;
    cfg.Store = store;
    cfg.Policy.RequireChainVerified = strict;
    cfg.Trust = std::move(trust);
    // Counts clock reads, so tests can check that one listing reads the clock exactly once and
    // that a refused request never reads it.
    cfg.Now = [this] {
      ++nowCalls;
      return kNow;
    };
    cfg.AllowOrigin = [](std::string_view o) { return o == kOrigin; };
    cfg.Logf = base::Logf([this](std::string_view m) { lines.emplace_back(m); });
    const httpapi::Server server = httpapi::Server::New(std::move(cfg));
    http::Request r;
    r.method = std::move(method);
    r.target = r.path = "/certificates";
    // The allowed Origin and the sign header together satisfy the signing gate, so the request
    // reaches the listing itself.
    r.headers = {{"Origin", std::string(kOrigin)}, {"X-Tavro-Sign", "1"}};
    http::Response w;
    // Calls the route handler directly, skipping the path clean-up and routing that the full
    // handler does.
    httpapi::handleCertificates(server, r, w);
    return w;
  }
};

// Common names of a list, and the reasons of the rejected list.
std::vector<std::string> Field(const json::value& body, std::string_view list, std::string_view key) {
  // json::value::at throws if the list or key is absent, which fails the test instead of yielding
  // a short vector.
  std::vector<std::string> out;
  for (const json::value& v : body.at(list).as_array()) out.emplace_back(v.at(key).as_string());
  return out;
}

using Strings = std::vector<std::string>;

// Non-strict mode accepts "good two" with usage 0 but rejects "non-repudiation only" for usage, so
// a zero key usage does not count as missing digitalSignature. Both lists keep the store's order.
TEST(Certificates, SortsEligibleRejectedAndDropped) {
  constexpr const char* kDates = "this certificate is expired or not yet valid";
  constexpr const char* kCA = "this is a Certifying Authority certificate, not a Digital Signature Certificate";
  constexpr const char* kUsage = "this certificate cannot be used for signing (no digitalSignature key usage)";
  constexpr const char* kNotIndian = "this does not look like a CCA-India Digital Signature Certificate";
  constexpr const char* kNoChain = "this certificate does not chain to a recognised CCA-India root";

  Harness h;
  // One store serves both cases; Call builds a fresh Server each time, so only the strict flag
  // differs between them.
  h.store->candidates = {
      Cand({.cn = "good one"}),
      Cand({.cn = "no key, expired CA", .expired = true, .ca = true}, false),
      Cand({.cn = "expired CA", .expired = true, .ca = true}),
      Cand({.cn = "ca", .ca = true}),
      Cand({.cn = "no key"}, false),
      Cand({.cn = "non-repudiation only", .usage = crypto::kKeyUsageNonRepudiation}),
      Cand({.cn = "foreign", .indianIssuer = false}),
      Cand({.cn = "good two", .usage = 0}),
  };
  struct Case {
    bool strict;
    Strings eligible, rejected, reasons;
    std::string line;
  };
  // In strict mode the date, CA and usage reasons still appear for the entries that fail them.
  // kNoChain replaces acceptance for the three entries that passed non-strict, and it also
  // replaces kNotIndian for "foreign".
  const Case cases[] = {
      {false,
       {"good one", "good two"},
       {"expired CA", "ca", "non-repudiation only", "foreign"},
       {kDates, kCA, kUsage, kNotIndian},
       "certificates origin=https://app.example count=2 rejected=4"},
      // No trust pools: nothing chains, so the name heuristic no longer rescues anything.
      {true,
       {},
       {"good one", "expired CA", "ca", "non-repudiation only", "foreign", "good two"},
       {kNoChain, kDates, kCA, kUsage, kNoChain, kNoChain},
       "certificates origin=https://app.example count=0 rejected=6"},
  };
  for (const Case& c : cases) {
    h.lines.clear();
    // h is shared between the cases, so both the log and the clock counter are cleared before each
    // call.
    h.nowCalls = 0;
    const http::Response w = h.Call(c.strict);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.Get("Content-Type"), "application/json");
    const json::value body = json::parse(w.body);
    EXPECT_EQ(Field(body, "certificates", "commonName"), c.eligible) << c.strict;
    EXPECT_EQ(Field(body, "rejected", "commonName"), c.rejected) << c.strict;
    EXPECT_EQ(Field(body, "rejected", "reason"), c.reasons) << c.strict;
    EXPECT_EQ(h.lines, Strings{c.line});
    EXPECT_EQ(h.nowCalls, 1);
  }
}

// Pins the exact serialised body, so any change in member order, spelling or escaping fails here.
TEST(Certificates, WireFormOfBothLists) {
  Harness h;
  h.store->candidates = {Cand({.cn = "Asha"}), Cand({.cn = "Old", .expired = true})};
  const http::Response w = h.Call(false);
  ASSERT_EQ(w.status, 200);
  // Every CertInfo member in order; a rejected entry is one flat object ending in "reason".
  const auto members = [](const std::string& cn, const char* validTo, const char* inDate) {
    // The thumbprint is lower-case hex SHA-1 of the DER, which Cand set to the name's bytes. The
    // subject is printed with CN before C, the reverse of the order Cand stored.
    return R"({"thumbprint":")" + base::HexLower(crypto::Sha1(base::AsBytes(cn)).value()) + R"(","subject":"CN=)" + cn +
           R"(,C=IN","issuer":"CN=e-Mudhra Sub CA,C=IN","commonName":")" + cn +
           R"(","organization":"","serialNumber":"1","validFrom":"2024-01-01T00:00:00Z","validTo":")" + validTo +
           R"(","hasPrivateKey":true,"inDate":)" + inDate +
           R"(,"digitalSignature":true,"looksLikeIndianCa":true,"chainVerified":false,"isCa":false)";
  };
  // The body ends with a newline after the JSON.
  EXPECT_EQ(w.body, R"({"certificates":[)" + members("Asha", "2027-01-01T00:00:00Z", "true") +
                        R"(}],"rejected":[)" + members("Old", "2025-01-01T00:00:00Z", "false") +
                        R"(,"reason":"this certificate is expired or not yet valid"}]})" + "\n");
}

// Even in strict mode an empty store yields two empty lists, a 200 and one log line with both
// counts at zero.
TEST(Certificates, EmptyStore) {
  Harness h;
  const http::Response w = h.Call(true);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"certificates\":[],\"rejected\":[]}\n");
  EXPECT_EQ(h.lines, Strings{"certificates origin=https://app.example count=0 rejected=0"});
}

// The store's own error text does not reach the client, and a failed listing writes no log line.
TEST(Certificates, StoreFailureIs500WithoutLogLine) {
  Harness h;
  h.store->candidatesError = base::Error("open MY store: <access denied>");
  const http::Response w = h.Call(false);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"could not read the certificate store\"}\n");
  EXPECT_TRUE(h.lines.empty());
}

// A GET is refused with 405 before the store is asked for candidates or the clock is read.
TEST(Certificates, GateRefusalTouchesNothing) {
  Harness h;
  const http::Response w = h.Call(false, {}, "GET");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(h.store->candidatesCalls(), 0);
  EXPECT_EQ(h.nowCalls, 0);
  EXPECT_TRUE(h.lines.empty());
}

// With real trust pools the strict listing accepts a chained certificate whose issuer name
// means nothing to the heuristic.
TEST(Certificates, StrictAcceptsAChainedCertificate) {
  const crypto::CertPtr leaf = testsupport::FixtureCert("describe/leaf.pem");
  const crypto::CertPtr root = testsupport::FixtureCert("describe/root.pem");
  ASSERT_TRUE(leaf && root);
  // Only Roots receives a certificate; the other pool stays empty.
  certmeta::Trust trust{std::make_shared<crypto::CertPool>(), std::make_shared<crypto::CertPool>()};
  trust.Roots->Add(root);
  Harness h;
  // The root itself is also a candidate; the expectations below show it is rejected while the leaf
  // that chains to it is accepted.
  h.store->candidates = {{root, true}, {leaf, true}};
  const http::Response w = h.Call(true, trust);
  ASSERT_EQ(w.status, 200);
  const json::value body = json::parse(w.body);
  EXPECT_EQ(Field(body, "certificates", "commonName"), Strings{"Asha Rao"});
  EXPECT_TRUE(body.at("certificates").at(0).at("chainVerified").as_bool());
  // Accepted although the name check says false, because chainVerified is true.
  EXPECT_FALSE(body.at("certificates").at(0).at("looksLikeIndianCa").as_bool());
  EXPECT_EQ(Field(body, "rejected", "commonName"), Strings{"Describe Test Root"});
}

}  // namespace
