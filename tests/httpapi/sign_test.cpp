// POST /sign: the digest decoding, the body rules, the replies for the store's answers, the
// self-check, and the log lines.
#include "httpapi/sign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/codec.h"
#include "base/format.h"
#include "httpapi/server.h"
#include "support/test_files.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

// The fixture digest (SHA-256 of a fixed text), its thumbprint's certificate, and the
// signature the openssl tool made over it with that certificate's key.
constexpr const char* kDigestHex = "915f26e7423c9bb768d8b0705df14ceb76506ce3833760333aa77c98cf034cff";
// The same 32 bytes as kDigestHex in Base64; the cases below cut it to 43 characters to drop the
// padding, or split it across lines.
constexpr const char* kDigestB64 = "kV8m50I8m7do2LBwXfFM63ZQbOODN2AzOqd8mM8DTP8=";
constexpr const char* kThumbprint = "623140e00d3b19e881d99f4e40b20dd9eb20c40b";
constexpr const char* kOrigin = "https://tavro.example";

// Reads a test data file through testsupport::TestFile and copies its characters into a byte
// vector, the type the signer and verifier take.
base::Bytes Fixture(const char* path) {
  const std::string s = testsupport::TestFile(path);
  return base::Bytes(s.begin(), s.end());
}

// Each case pairs an input with either the lowercase hex of the decoded bytes or the error
// message. Surrounding whitespace is trimmed and hex is case-blind. Base64 may drop its padding
// and contain line ends, but not inner spaces. Hex is tried first: 64 'g' characters are not hex,
// so they decode as Base64 to 48 bytes and fail the length rule, not the format rule.
TEST(DecodeDigest, AcceptsHexOrBase64OfThirtyTwoBytes) {
  std::string upper = kDigestHex;
  // Upper-cases through unsigned char, because std::toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string b64 = kDigestB64;
  struct Case {
    std::string in;
    std::string want;  // the bytes as hex, or the error text
  };
  const Case cases[] = {
      {kDigestHex, kDigestHex},
      {upper, kDigestHex},
      {" \t\r\n" + std::string(kDigestHex) + "\n ", kDigestHex},
      {b64, kDigestHex},
      {b64.substr(0, 43), kDigestHex},                             // without padding
      {b64.substr(0, 20) + "\r\n" + b64.substr(20), kDigestHex},  // over two lines
      {b64.substr(0, 20) + "\n" + b64.substr(20, 23), kDigestHex},
      {std::string(64, 'g'), "digest must decode to 32 bytes (a SHA-256)"},  // Base64, 48 bytes
      {std::string(kDigestHex).substr(0, 32), "digest must decode to 32 bytes (a SHA-256)"},
      {std::string(kDigestHex).substr(0, 63) + "z", "digest must decode to 32 bytes (a SHA-256)"},  // Base64
      {std::string(kDigestHex).substr(0, 63) + "#", "digest is neither valid hex nor base64"},
      {"kV8m50I8m7do2LBwXfFM63ZQbOODN2AzOqd8mM8DTP8\xc3\xa9", "digest is neither valid hex nor base64"},
      {b64.substr(0, 20) + " " + b64.substr(20), "digest is neither valid hex nor base64"},
      {"", "digest is required"},
      {" \t\n", "digest is required"},
  };
  for (const Case& c : cases) {
    auto got = httpapi::decodeDigest(c.in);
    // Folds both outcomes into one string, so a single comparison checks successes and failures
    // alike; base::Quote labels the failing input in the report.
    EXPECT_EQ(got ? base::HexLower(*got) : got.error().Message(), c.want) << base::Quote(c.in);
    // None of these digest errors may carry ErrCertificateNotRsa, which puts the blame on the
    // certificate rather than the digest.
    if (!got) {
      EXPECT_FALSE(base::Is(got.error(), httpapi::ErrCertificateNotRsa));
    }
  }
}

// A certificate without an RSA key is the certificate's fault, told apart from a bad digest.
TEST(VerifySignature, NonRsaCertificateIsItsOwnError) {
  // The key type alone decides this outcome: the digest is arbitrary and the signature is an RSA
  // one, yet the error names the certificate.
  const auto got = httpapi::verifySignature(Fixture("p12/ec.der"), base::Bytes(32, 1), Fixture("p12/leaf.sig"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), httpapi::ErrCertificateNotRsa));
  EXPECT_EQ(got.error().Message(), "signing certificate is not RSA");
}

// A store that answers Sign with what the test set and records what it was asked.
class ScriptedStore final : public signer::Store {
 public:
  // What every Sign call returns until a test replaces it; the default is a failure, so an
  // unscripted call shows up as an error.
  base::Result<signer::Signature> answer = base::Fail("not scripted");
  // Mutable because Sign is const; each call appends, so tests can check how often, and with what,
  // the store was asked.
  mutable std::vector<std::string> thumbprints;
  mutable std::vector<base::Bytes> digests;

  base::Result<std::vector<signer::Candidate>> Candidates() const override { return std::vector<signer::Candidate>{}; }
  std::string Name() const override { return "scripted"; }
  // Records the thumbprint exactly as passed, untrimmed, and a copy of the digest bytes, then
  // returns a copy of answer.
  base::Result<signer::Signature> Sign(std::string_view thumbprint, std::span<const std::uint8_t> digest) const override {
    thumbprints.emplace_back(thumbprint);
    digests.emplace_back(digest.begin(), digest.end());
    return answer;
  }
};

// Builds a server whose store is a ScriptedStore and whose origin check admits every origin; each
// log line it writes is appended to logged in order.
class SignHandlerTest : public testing::Test {
 protected:
  SignHandlerTest() {
    // The default answer is a real signature by the leaf certificate's key over the fixture
    // digest, so it passes the handler's self-check.
    store->answer = signer::Signature{Fixture("p12/leaf.sig"), Fixture("p12/leaf.der")};
    httpapi::Config cfg;
    cfg.Store = store;
    cfg.AllowOrigin = [](std::string_view) { return true; };
    cfg.Logf = base::Logf([this](std::string_view line) { logged.emplace_back(line); });
    // Replaces the placeholder server built by the member initializer below.
    server = httpapi::Server::New(std::move(cfg));
  }

  // Builds a POST /sign request with Origin and the signing header, runs handleSign directly
  // without a socket, and returns the response it filled.
  http::Response Post(std::string body, std::string origin = kOrigin) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/sign";
    r.headers = {{"Origin", std::move(origin)}, {"X-Tavro-Sign", "1"}};
    r.body = std::move(body);
    http::Response w;
    httpapi::handleSign(server, r, w);
    return w;
  }
  // The thumbprint and context are inserted verbatim, so callers write JSON escapes such as \\n
  // themselves; the digest is always the fixture hex.
  static std::string Body(std::string_view tp, std::string_view context = "page 1") {
    return base::Sprintf(R"({"digest":"%s","thumbprint":"%s","context":"%s"})", kDigestHex, tp, context);
  }
  // The exact error reply: one JSON object with an error string escaped by base::AppendJSONString,
  // followed by a newline.
  static std::string ErrorBody(std::string_view msg) {
    std::string out = R"({"error":)";
    base::AppendJSONString(out, msg);
    return out + "}\n";
  }

  // Shared with the server through cfg.Store, so tests change answer and read the records after
  // each Post.
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  httpapi::Server server = httpapi::Server::New({});
  std::vector<std::string> logged;
};

// The thumbprint reaches the store and returns in the reply untouched, spaces included. The log
// line shows the digest's first eight hex digits and an ellipsis.
TEST_F(SignHandlerTest, SignsAndReturnsSignatureCertificateAndThumbprintAsSent) {
  const std::string tp = std::string(" ") + kThumbprint + " ";  // sent with spaces: kept as sent
  const auto w = Post(Body(tp));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  // Signature and certificate come back in Base64 and the thumbprint as sent, in this key order,
  // with a trailing newline.
  EXPECT_EQ(w.body, R"({"signature":")" + base::Base64Encode(Fixture("p12/leaf.sig")) + R"(","certificate":")" +
                        base::Base64Encode(Fixture("p12/leaf.der")) + R"(","thumbprint":" )" + kThumbprint + " \"}\n");
  EXPECT_THAT(store->thumbprints, ElementsAre(tp));
  EXPECT_EQ(base::HexLower(store->digests.at(0)), kDigestHex);
  EXPECT_THAT(logged, ElementsAre(base::Sprintf("sign origin=%s thumbprint=%s digest=915f26e7\u2026 context=\"page 1\"",
                                                kOrigin, tp)));
}

// Key names match regardless of case, and a later match replaces an earlier one. A later null
// leaves the field unchanged, and unknown keys are ignored. Text after the JSON value is ignored,
// a non-UTF-8 context byte is accepted, and the digest is checked before the thumbprint. A body of
// 8192 bytes is read whole, while one more byte makes it invalid JSON.
TEST_F(SignHandlerTest, BodyRules) {
  const std::string tp = kThumbprint;
  const std::string ok = "200";
  const std::string good = Body(tp);
  std::string nearLimit = good;
  // Pads with spaces just before the closing brace so the body is exactly 8192 bytes; for a
  // 120-byte good body, 8072 spaces go in.
  nearLimit.insert(nearLimit.size() - 1, 8192 - good.size(), ' ');  // ends exactly at the limit
  std::string overLimit = good;
  // One byte longer than nearLimit, so the size limit stops the read before the closing brace and
  // the text no longer parses.
  overLimit.insert(overLimit.size() - 1, 8193 - good.size(), ' ');  // the closing brace is byte 8194

  struct Case {
    std::string body;
    std::string want;  // "200", or the error text of a 400
  };
  const Case cases[] = {
      {"{}", "digest is required"},
      {"null", "digest is required"},
      {"[]", "invalid JSON body"},
      {"42", "invalid JSON body"},
      {"", "invalid JSON body"},
      {"{\"digest\":", "invalid JSON body"},
      {R"({"digest":5,"thumbprint":"x"})", "invalid JSON body"},
      {R"({"digest":"not-a-digest"})", "digest is neither valid hex nor base64"},  // the digest's message wins
      {base::Sprintf(R"({"Digest":"%s"})", kDigestHex), "thumbprint is required"},
      {base::Sprintf(R"({"digest":"%s","thumbprint":" \t "})", kDigestHex), "thumbprint is required"},
      {base::Sprintf(R"({"digest":"%s","thumbprint":null})", kDigestHex), "thumbprint is required"},
      {base::Sprintf(R"({"digest":"not-a-digest","DIGEST":"%s","THUMBPRINT":"%s","other":[1]})", kDigestHex, tp), ok},
      {base::Sprintf(R"({"digest":"%s","thumbprint":"%s","digest":null})", kDigestHex, tp), ok},
      {good + " and then some text", ok},
      {Body(tp, "caf\xff"), ok},
      {nearLimit, ok},
      {overLimit, "invalid JSON body"},
  };
  // Only the first 100 bytes of a body go into failure messages, since the padded cases run to
  // thousands of bytes.
  for (const Case& c : cases) {
    const auto w = Post(c.body);
    if (c.want == ok) {
      EXPECT_EQ(w.status, 200) << c.body.substr(0, 100) << w.body;
    } else {
      EXPECT_EQ(w.status, 400) << c.body.substr(0, 100);
      EXPECT_EQ(w.body, ErrorBody(c.want)) << c.body.substr(0, 100);
    }
  }
}

// A GET is refused with 405 before any signing or logging: the store is never asked and logged
// stays empty.
TEST_F(SignHandlerTest, GateRunsFirst) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/sign";
  r.body = Body(kThumbprint);
  http::Response w;
  httpapi::handleSign(server, r, w);
  EXPECT_EQ(w.status, 405);
  EXPECT_THAT(store->thumbprints, IsEmpty());
  EXPECT_THAT(logged, IsEmpty());
}

// Only ErrNoCertificate itself gives 404 with a fixed text. Every other store error gives 502,
// with its full message after a fixed prefix. Even when the store fails, the request's sign line
// is logged exactly once.
TEST_F(SignHandlerTest, StoreErrors) {
  const base::Error cause("token removed <slot 1> & gone");
  struct Case {
    base::Error err;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {signer::ErrNoCertificate, 404, "no eligible certificate with that thumbprint is available"},
      // Only the value itself means "not found"; an error that wraps it is a failure.
      {base::Errorf("lookup: %w", signer::ErrNoCertificate), 502,
       "the token declined or failed to sign: lookup: no certificate with that thumbprint"},
      {signer::ErrDigestLength, 502,
       "the token declined or failed to sign: digest must be 32 bytes (a SHA-256 of the canonical text)"},
      {base::Errorf("acquire private key: %w", cause), 502,
       "the token declined or failed to sign: acquire private key: token removed <slot 1> & gone"},
  };
  for (const Case& c : cases) {
    logged.clear();
    store->answer = base::Fail(c.err);
    const auto w = Post(Body(kThumbprint));
    EXPECT_EQ(w.status, c.status) << c.message;
    EXPECT_EQ(w.body, ErrorBody(c.message));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], StartsWith("sign origin="));
  }
  // After the loop, answer still holds the last case's error, so this Post gets the wrapped cause.
  EXPECT_THAT(Post(Body(kThumbprint)).body, HasSubstr(R"(token removed \u003cslot 1\u003e \u0026 gone)"));
}

// A request withdrawn at any moment (its client left, the agent stops) gets one answer,
// however deep in the store the withdrawal was noticed; it is never a token failure.
TEST(SignWithdrawn, OneAnswerAtEveryMoment) {
  // Signs only after its cancel fires, then answers as the case says.
  class Withdrawing final : public signer::Store {
   public:
    // The error SignFor returns once cancelled; it is empty when the case expects the store never
    // to be called.
    std::optional<base::Error> answer;  // none: it was never asked
    mutable bool asked = false;
    base::Result<std::vector<signer::Candidate>> Candidates() const override { return std::vector<signer::Candidate>{}; }
    std::string Name() const override { return "withdrawing"; }
    // The handler is expected to come through SignFor, which sets asked; this plain form only
    // returns a failure.
    base::Result<signer::Signature> Sign(std::string_view, std::span<const std::uint8_t>) const override {
      return base::Fail("not used");
    }
    base::Result<signer::Signature> SignFor(std::string_view, std::span<const std::uint8_t>, std::string_view,
                                            std::stop_token cancel) const override {
      asked = true;
      // A local mutex and condition variable that nothing notifies. Because the predicate is
      // always false, condition_variable_any's stop_token overload returns only when cancel is
      // requested.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, cancel, [] { return false; });  // the test fires it from another thread
      // Returns the case's error, which wraps signer::ErrCancelled at some depth.
      return base::Fail(*answer);
    }
  };
  struct Case {
    const char* moment;
    std::optional<base::Error> answer;
  };
  // ErrCancelled is returned directly, carried by a new error, or wrapped through one or two %w
  // layers. Each form must still give 503 and "the request was withdrawn", never a token failure.
  const Case cases[] = {
      {"before the store", std::nullopt},
      {"waiting for the token's turn", base::Error("token \"t\": the request was withdrawn; nothing was signed", signer::ErrCancelled)},
      {"in the PIN dialog", base::Errorf("token %q: ask for the PIN: %w", "t", base::Error("dialog closed", signer::ErrCancelled))},
      {"at the login", base::Errorf("sign: %w", base::Errorf("login: %w", signer::ErrCancelled))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    auto store = std::make_shared<Withdrawing>();
    store->answer = c.answer;
    httpapi::Config cfg;
    cfg.Store = store;
    cfg.AllowOrigin = [](std::string_view) { return true; };
    const httpapi::Server server = httpapi::Server::New(std::move(cfg));
    std::stop_source cancel;
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/sign";
    r.headers = {{"Origin", kOrigin}, {"X-Tavro-Sign", "1"}};
    r.body = base::Sprintf(R"({"digest":"%s","thumbprint":"%s"})", kDigestHex, kThumbprint);
    r.cancel = cancel.get_token();
    // For the first case the stop is requested before handleSign runs, so the handler must answer
    // without calling the store.
    if (!c.answer) cancel.request_stop();
    // Otherwise the stop arrives 50 ms later from another thread, while SignFor waits. The jthread
    // joins at the end of each iteration, before cancel is destroyed.
    std::jthread withdraw([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel.request_stop();
    });
    http::Response w;
    httpapi::handleSign(server, r, w);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, "{\"error\":\"the request was withdrawn\"}\n");
    // asked is true exactly for the cases that carry an answer.
    EXPECT_EQ(store->asked, c.answer.has_value());
  }
}

// A signature that does not verify against the returned certificate and the fixture digest is not
// sent. The reply is a fixed 502, and a second log line after the sign line begins SELF-CHECK
// FAILED with the verification error.
TEST_F(SignHandlerTest, SelfCheckDiscardsASignatureThatDoesNotVerify) {
  base::Bytes changed = Fixture("p12/leaf.sig");
  // Flips one bit of the eighth byte of the real signature.
  changed[7] ^= 0x20;
  struct Case {
    const char* name;
    signer::Signature answer;
    // Empty means any error text is accepted, as long as some text follows err=.
    std::string err;  // the start of the logged error text
  };
  const Case cases[] = {
      {"wrong key", {Fixture("p12/other.sig"), Fixture("p12/leaf.der")}, ""},
      {"changed byte", {changed, Fixture("p12/leaf.der")}, ""},
      {"elliptic-curve certificate", {Fixture("p12/leaf.sig"), Fixture("p12/ec.der")}, "signing certificate is not RSA"},
      {"certificate that does not parse", {Fixture("p12/leaf.sig"), base::Bytes{0x30, 0x00}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logged.clear();
    store->answer = c.answer;
    const auto w = Post(Body(kThumbprint));
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.body, ErrorBody("the produced signature failed self-verification and was discarded"));
    ASSERT_EQ(logged.size(), 2u);
    const std::string head = base::Sprintf("SELF-CHECK FAILED origin=%s thumbprint=%s err=", kOrigin, kThumbprint);
    EXPECT_THAT(logged[1], StartsWith(head + c.err));
    EXPECT_GT(logged[1].size(), head.size());
  }
}

// Control characters in the body and Origin header appear as escapes, so no request can add a log
// line. The thumbprint and context are cut at 200 bytes even inside a multi-byte character, and
// the stray leading byte is shown as \xc3.
TEST_F(SignHandlerTest, LogLineCannotBeForgedAndContextIsCutAt200Bytes) {
  // 199 ASCII bytes and then a two-byte character, so a 200-byte cut keeps only that character's
  // first byte.
  const std::string longContext = std::string(199, 'a') + "\xc3\xa9 tail";  // the cut splits the character
  struct Case {
    std::string body, origin, want;
  };
  const Case cases[] = {
      {base::Sprintf(R"({"digest":"%s","thumbprint":"%s"})", kDigestHex, "a\\nb\\u2028c\\td"), kOrigin,
       "sign origin=https://tavro.example thumbprint=a\\nb\\u2028c\\td digest=915f26e7\u2026 context=\"\""},
      {Body(kThumbprint, longContext), "http://localhost:3000\r\nX",
       "sign origin=http://localhost:3000\\r\\nX thumbprint=" + std::string(kThumbprint) +
           " digest=915f26e7\u2026 context=\"" + std::string(199, 'a') + "\\xc3\""},
      // The thumbprint is cut like the context.
      {Body(std::string(300, 'b'), "c"), kOrigin,
       "sign origin=https://tavro.example thumbprint=" + std::string(200, 'b') + " digest=915f26e7\u2026 context=\"c\""},
      {Body(kThumbprint, "line\\nbreak \\\"q\\\""), kOrigin,
       "sign origin=https://tavro.example thumbprint=" + std::string(kThumbprint) +
           " digest=915f26e7\u2026 context=\"line\\nbreak \\\"q\\\"\""},
  };
  // Checks the first line exactly, and checks that no line holds a raw newline.
  for (const Case& c : cases) {
    logged.clear();
    Post(c.body, c.origin);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0], c.want);
    for (const std::string& line : logged) EXPECT_THAT(line, Not(HasSubstr("\n")));
  }

  // A forged or long thumbprint that reaches the self-check line is escaped and cut there too.
  logged.clear();
  // A signature by another key fails the self-check, producing the second line with the same
  // escaping and cut.
  store->answer = signer::Signature{Fixture("p12/other.sig"), Fixture("p12/leaf.der")};
  Post(base::Sprintf(R"({"digest":"%s","thumbprint":"%s"})", kDigestHex, "x\\ny" + std::string(300, 'z')));
  ASSERT_EQ(logged.size(), 2u);
  // The cut counts decoded bytes before escaping: x, the line feed and y take three bytes, leaving
  // 197 of the 300 z's within 200.
  EXPECT_THAT(logged[1], StartsWith("SELF-CHECK FAILED origin=https://tavro.example thumbprint=x\\ny" +
                                    std::string(197, 'z') + " err="));
}

}  // namespace
