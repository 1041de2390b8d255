// The PKCS#11 store against the scripted module: what SoftHSM cannot be made to do (keys in
// sight only after a login, a refused or missing SHA-1 mechanism, a login left behind, the
// PIN's try counters, a PIN pad and its message, a key's own login failing, a token pulled out
// mid-signature, a slot list that grows between its two calls, a listing while C_Sign is
// held), the PIN dialog's answers and the request's cancel, and the calls a listing and a
// signature make. After every case no login, search or operation is left
// open, nor any session but the one the store keeps on each token it knows (closed with the
// store).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "certmeta/certinfo.h"
#include "fake_pkcs11.h"
#include "sign/sign.h"
#include "signer/pkcs11/calls.h"
#include "signer/pkcs11/pkcs11_store.h"
#include "support/cert_builder.h"
#include "support/test_files.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// The digest every signature here is asked for: on the CKM_SHA1_RSA_PKCS path the token receives
// these 32 bytes as they are, and on the CKM_RSA_PKCS path it receives DigestInfoSHA1 of them,
// which is what the signing cases compare signedInputs against.
const base::Bytes kDigest(32, 0x5a);
const std::string kKeyPem = testsupport::TestFile("pki/leaf-valid-key.pem");  // the key of every certificate here

// A certificate of its own (the subject and serial differ) over the shared test key.
base::Bytes Cert(int n) {
  // The serial is the single byte n, so n must stay within 0..255, and the subject string is what
  // the PIN dialog later quotes as the certificate's name ("Fake Signer 1").
  testsupport::CertRecipe r;
  r.serial = {static_cast<std::uint8_t>(n)};
  r.subject = {{"2.5.4.3", 0x0c, "Fake Signer " + std::to_string(n)}};
  return testsupport::BuildCert(r);
}

// The store finds a certificate by this thumbprint, so SignWith and Listed both key on it; the
// double dereference assumes der parses, which holds for every Cert(n).
std::string Thumbprint(const base::Bytes& der) { return certmeta::Thumbprint(**crypto::Certificate::Parse(der)); }

// A one-byte CKA_ID; certificates and keys pair up only through equal ids, so Id(1) ties
// certificate 1 to its keys.
base::Bytes Id(std::uint8_t b) { return {b}; }
// A certificate in sight without a login; the empty last field means it carries no key material.
fakep11::Object CertObject(const base::Bytes& der, base::Bytes id) {
  return {CKO_CERTIFICATE, der, std::move(id), false, ""};
}
// By default the key is hidden until a login, which is what makes a listing unable to see it; it
// carries kKeyPem so the fake can produce signatures that verify against every Cert(n).
fakep11::Object PrivateKey(base::Bytes id, bool hidden = true) {
  return {CKO_PRIVATE_KEY, {}, std::move(id), hidden, kKeyPem};
}
// A public key is always in sight, so a certificate with one counts as having a key even when its
// private key is hidden.
fakep11::Object PublicKey(base::Bytes id) { return {CKO_PUBLIC_KEY, {}, std::move(id), false, ""}; }

// pinTimeout becomes the dialog's timeout (checked as 45 s in the dialog test), and turnLimit
// bounds how long a signature waits for a token another signature holds (300 ms in the wait test).
signer::PKCS11Config Limits(std::chrono::seconds pinTimeout, std::chrono::milliseconds turnLimit) {
  signer::PKCS11Config c;
  c.pinTimeout = pinTimeout;
  c.turnLimit = turnLimit;
  return c;
}

// A token with certificates 1 and 2, each with its private key (in sight after a login) and
// public key, and certificate 3 with no key at all.
fakep11::Token UsualToken() {
  // The default Token's flags include CKF_LOGIN_REQUIRED and CKF_TOKEN_INITIALIZED, since cases
  // clear those bits to get the other kinds of token.
  fakep11::Token t;
  // The order matters to cases that index into objects: objects[0] is certificate 1 and objects[1]
  // is its private key.
  t.objects = {CertObject(Cert(1), Id(1)), PrivateKey(Id(1)), PublicKey(Id(1)),
               CertObject(Cert(2), Id(2)), PrivateKey(Id(2)), PublicKey(Id(2)),
               CertObject(Cert(3), Id(3))};
  return t;
}

using Answer = std::function<base::Result<signer::SecretText>(const signer::PinRequest&, std::stop_token)>;

// Copies the characters one by one into the SecretText; Pin("") yields an empty secret, which the
// store takes as a cancel and never sends to the token.
Answer Pin(std::string pin) {
  return [pin](const signer::PinRequest&, std::stop_token) -> base::Result<signer::SecretText> {
    signer::SecretText s;
    for (char c : pin) (void)s.push_back(c);
    return s;
  };
}
// A dialog that fails at once with e, used for the cancel, timeout and dialog-start cases.
Answer Fails(base::Error e) {
  return [e](const signer::PinRequest&, std::stop_token) -> base::Result<signer::SecretText> { return base::Fail(e); };
}
// A dialog that stays open until the request's cancel fires (or 10 s pass).
Answer OpenUntilCancelled() {
  // The predicate is always false, so the wait ends only when cancel is stopped or 10 s pass; the
  // mutex is local because only the condition variable's wait needs a lock.
  return [](const signer::PinRequest&, std::stop_token cancel) -> base::Result<signer::SecretText> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, cancel, 10s, [] { return false; });
    // Reporting a distinct error on timeout makes a store that never stops the dialog show up as a
    // wrong message instead of a pass.
    return base::Fail(cancel.stop_requested() ? signer::ErrPinWithdrawn : base::Error("never cancelled"));
  };
}

class FakeTokenStore : public testing::Test {
 protected:
  // Mid-test the store keeps one idle session per token; with the store gone, none is left.
  void TearDown() override {
    // Outstanding() by default tolerates the one idle session the store keeps per token; any
    // login, search or operation still open fails here.
    EXPECT_THAT(module_->Outstanding(), IsEmpty());
    // The store goes first so its resident sessions close against the live module, and only then
    // is the stricter check that no session at all is left made.
    store_.reset();
    EXPECT_THAT(module_->Outstanding(/*allowResident=*/false), IsEmpty());
  }

  // A store over a fresh module with one slot (id 7) holding the token.
  std::shared_ptr<signer::Store> Open(fakep11::Token token, signer::PKCS11Config config = {}) {
    // The old store must be released before its module, because it still holds sessions and
    // function pointers into it.
    store_.reset();
    module_.reset();
    // A fresh module per Open, so call counts, scripted answers and tokens from an earlier loop
    // case cannot leak into the next.
    module_.emplace();
    module_->slots = {{7, std::move(token)}};
    // Lines may arrive from signing threads, so they are appended under mu_; the signing cases
    // read the store's last line from log_.
    config.logf = base::Logf([this](std::string_view line) {
      const std::lock_guard<std::mutex> g(mu_);
      log_.emplace_back(line);
    });
    // Every request is recorded before answer_ decides it, so a case counts dialogs and
    // message-only requests in requests_ whatever answer_ returns.
    config.prompt = [this](const signer::PinRequest& r, std::stop_token cancel) {
      {
        const std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(r);
      }
      return answer_(r, std::move(cancel));
    };
    // Cleared per Open, so each loop case counts its own log lines and requests from zero.
    log_.clear();
    requests_.clear();
    // The factory hands the store a module list with the fake as its one entry, built over the
    // module that Open just made.
    store_ = signer::OpenPKCS11StoreOver(
        [this] {
          auto modules = std::make_unique<signer::pkcs11::Modules>();
          modules->add({module_->functions(), "fake", false});
          return modules;
        },
        std::move(config));
    return store_;
  }

  fakep11::Module& module() { return *module_; }
  // Slot 7 is the only slot Open creates; the dereference assumes the token is still in it.
  fakep11::Token& token() { return *module_->TokenIn(7); }

  // Maps each listed certificate's thumbprint to its key flag; a failed listing is reported and
  // yields an empty map, and a duplicate entry is reported as listed twice.
  std::map<std::string, bool> Listed() {
    auto listed = store_->Candidates();
    EXPECT_TRUE(listed) << listed.error().Message();
    std::map<std::string, bool> out;
    for (const auto& c : *listed) {
      EXPECT_FALSE(out.contains(certmeta::Thumbprint(*c.Certificate))) << "listed twice";
      out[certmeta::Thumbprint(*c.Certificate)] = c.HasPrivateKey;
    }
    return out;
  }

  // Signs kDigest for the certificate; the origin string is what the dialog names as the asker,
  // and the default stop_token can never be stopped.
  base::Result<signer::Signature> SignWith(const base::Bytes& cert, std::stop_token cancel = {}) {
    return store_->SignFor(Thumbprint(cert), kDigest, "https://portal.example", std::move(cancel));
  }

  // Verifies against the certificate the signature carries, so the cases also check that it is the
  // one asked for.
  static void ExpectVerifies(const signer::Signature& s) {
    auto cert = crypto::Certificate::Parse(s.certificate);
    ASSERT_TRUE(cert);
    EXPECT_TRUE(sign::VerifyICEGATE(*(*cert)->Rsa(), kDigest, s.signature));
  }

  // Optional so Open can destroy the module and build a new one in place.
  std::optional<fakep11::Module> module_;
  std::shared_ptr<signer::Store> store_;
  // "1234" is the PIN the fake accepts, as the signing cases show; "9999" is the wrong one.
  Answer answer_ = Pin("1234");
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<signer::PinRequest> requests_;
};

// Each case checks that listing alone never logs in and leaves nothing open, whatever the token
// shows.
TEST_F(FakeTokenStore, ListsEachCertificateOnceWithItsTokensKeyFlag) {
  const base::Bytes c1 = Cert(1), c2 = Cert(2);
  struct Case {
    const char* name;
    std::function<void(fakep11::Token&)> shape;
    std::map<std::string, bool> listed;
  };
  // With keys hidden until a login, a listing cannot tell which certificates have keys, so
  // certificate 2 is flagged although the token holds no key for it; only an empty CKA_ID rules a
  // key out.
  const Case cases[] = {
      {"keys in sight: a certificate without one has none", [](fakep11::Token&) {},
       {{Thumbprint(c1), true}, {Thumbprint(c2), true}, {Thumbprint(Cert(3)), false}}},
      {"keys only after the login: every certificate with a CKA_ID may have one",
       [&](fakep11::Token& t) { t.objects = {CertObject(c1, Id(1)), PrivateKey(Id(1)), CertObject(c2, Id(2))}; },
       {{Thumbprint(c1), true}, {Thumbprint(c2), true}}},
      {"keys only after the login, a certificate without a CKA_ID",
       [&](fakep11::Token& t) { t.objects = {CertObject(c1, {}), PrivateKey(Id(1))}; }, {{Thumbprint(c1), false}}},
      {"no login and no key: none",
       [&](fakep11::Token& t) {
         // Without a login needed nothing is hidden, so the store trusts what it sees: no key in
         // sight means none.
         t.flags &= ~CKF_LOGIN_REQUIRED;
         t.objects = {CertObject(c1, Id(1))};
       },
       {{Thumbprint(c1), false}}},
      {"the same certificate twice: once, the object with a key winning",
       [&](fakep11::Token& t) {
         // The Id(9) object and the second Id(1) object are the same certificate; only the Id(1)
         // ones have a public key, and that flag is the one that wins.
         t.objects = {CertObject(c1, Id(9)), CertObject(c1, Id(1)), PublicKey(Id(1)), CertObject(c1, Id(1))};
       },
       {{Thumbprint(c1), true}}},
      {"a value that is not a certificate is passed over",
       [&](fakep11::Token& t) { t.objects = {CertObject({0x30, 0x03, 0x02, 0x01, 0x01}, Id(1)), CertObject(c2, {})}; },
       {{Thumbprint(c2), false}}},
      {"a blank token holds nothing", [](fakep11::Token& t) { t.flags &= ~CKF_TOKEN_INITIALIZED; }, {}},
  };
  // Each case gets a fresh module and store through Open, so earlier listings remember nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakep11::Token t = UsualToken();
    c.shape(t);
    Open(std::move(t));
    EXPECT_EQ(Listed(), c.listed);
    EXPECT_EQ(module().loginAttempts, 0);
    EXPECT_THAT(module().Outstanding(), IsEmpty());
  }
}

TEST_F(FakeTokenStore, ASlotListLongerThanItsFirstAnswerIsAskedAgain) {
  // Eleven more slots with blank tokens: more than the first call has room for.
  Open(UsualToken());
  // With slot 7 that makes twelve slots; the blank tokens (flags 0) contribute no certificates, so
  // the listing still counts 3.
  for (CK_SLOT_ID id = 20; id < 31; ++id) {
    fakep11::Token blank;
    blank.flags = 0;
    module().slots.push_back({id, blank});
  }
  EXPECT_EQ(Listed().size(), 3u);
  // Two calls: the first finds its buffer too small and the second fills the larger one.
  EXPECT_EQ(module().calls["C_GetSlotList"], 2);

  // A token that arrives between the two calls: the module says so again.
  module().ResetCounts();
  // Scripted answers name a call, which call of that name, and the code to return; here the first
  // two slot-list calls both say the buffer is too small, so the store must ask a third time.
  module().answers = {{"C_GetSlotList", 1, CKR_BUFFER_TOO_SMALL}, {"C_GetSlotList", 2, CKR_BUFFER_TOO_SMALL}};
  EXPECT_EQ(Listed().size(), 3u);
  EXPECT_EQ(module().calls["C_GetSlotList"], 3);
}

// Path 1 signs the digest with CKM_SHA1_RSA_PKCS; path 2 signs the DigestInfo with CKM_RSA_PKCS,
// and the store's last log line says which path signed and why path 1 was passed over.
TEST_F(FakeTokenStore, SigningPathsEndTheirOperations) {
  const base::Bytes c1 = Cert(1);
  const auto digestInfo = *sign::DigestInfoSHA1(kDigest);
  struct Case {
    const char* name;
    std::function<void(fakep11::Module&)> script;
    std::string log;  // the store's line for the signature
    CK_MECHANISM_TYPE mechanism;
    int sessions;  // opened by the signature
  };
  const Case cases[] = {
      {"CKM_SHA1_RSA_PKCS", [](fakep11::Module&) {}, "pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS) token=\"fake-token\"",
       CKM_SHA1_RSA_PKCS, 1},
      {"SHA-1 mechanism not offered", [](fakep11::Module& m) { m.TokenIn(7)->sha1Mechanism = false; },
       "pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=\"fake-token\"; CKM_SHA1_RSA_PKCS not offered",
       CKM_RSA_PKCS, 1},
      {"SHA-1 mechanism offered but refused", [](fakep11::Module& m) { m.refuseSha1AtInit = true; },
       "pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=\"fake-token\"; path 1 refused: C_SignInit "
       "(CKM_SHA1_RSA_PKCS): CKR_MECHANISM_INVALID (0x70)",
       CKM_RSA_PKCS, 1},
      {"first path fails", [](fakep11::Module& m) { m.answers = {{"C_Sign", 1, CKR_FUNCTION_FAILED}}; },
       "pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=\"fake-token\"; path 1 refused: C_Sign "
       "(CKM_SHA1_RSA_PKCS): CKR_FUNCTION_FAILED (0x6)",
       CKM_RSA_PKCS, 1},
      // The operation stays active: the second path gets a session of its own.
      {"first path keeps asking for room", [](fakep11::Module& m) { m.answers = {{"C_Sign", 1, CKR_BUFFER_TOO_SMALL}}; },
       "pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=\"fake-token\"; path 1 refused: C_Sign "
       "(CKM_SHA1_RSA_PKCS): the token asks for a buffer of 256 bytes",
       CKM_RSA_PKCS, 2},
      {"a login of ours left behind is made again",
       [](fakep11::Module& m) { m.answers = {{"C_Login", 1, CKR_USER_ALREADY_LOGGED_IN}}; },
       "pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS) token=\"fake-token\"", CKM_SHA1_RSA_PKCS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(UsualToken());
    // The listing happens before the script, so scripted answers and call counts fall only on the
    // signature.
    ASSERT_EQ(Listed().size(), 3u);
    c.script(module());
    module().ResetCounts();
    auto s = SignWith(c1);
    ASSERT_TRUE(s) << s.error().Message();
    ExpectVerifies(*s);
    EXPECT_EQ(s->certificate, c1);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.back(), c.log);
    ASSERT_EQ(module().signedInputs.size(), 1u);
    EXPECT_EQ(module().signedInputs[0].first, c.mechanism);
    // Path 1 must be handed the 32-byte digest itself, path 2 the DigestInfo built over it, and
    // either way exactly one C_Sign input is recorded.
    EXPECT_EQ(module().signedInputs[0].second, c.mechanism == CKM_SHA1_RSA_PKCS ? kDigest : base::Bytes(digestInfo.begin(), digestInfo.end()));
    // One session per signature, except when path 1's C_Sign keeps asking for room: that operation
    // stays active, so path 2 needs a second session.
    EXPECT_EQ(module().calls["C_OpenSession"], c.sessions);
    // Falling back to path 2 never shows a second dialog: the one PIN serves both paths.
    EXPECT_EQ(requests_.size(), 1u);
    EXPECT_THAT(module().Outstanding(), IsEmpty());
  }
}

TEST_F(FakeTokenStore, BothPathsFailing) {
  Open(UsualToken());
  // Both C_Sign calls fail, each with its own code, so the error must report both paths' failures.
  module().answers = {{"C_Sign", 1, CKR_FUNCTION_FAILED}, {"C_Sign", 2, CKR_DEVICE_ERROR}};
  auto s = SignWith(Cert(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "token \"fake-token\": sign failed on both paths: path1=C_Sign (CKM_SHA1_RSA_PKCS): CKR_FUNCTION_FAILED "
            "(0x6); path2=C_Sign (CKM_RSA_PKCS): CKR_DEVICE_ERROR (0x30)");
}

TEST_F(FakeTokenStore, TokensThatAskNoPinHereSignWithoutAPinDialog) {
  struct Case {
    const char* name;
    std::function<void(fakep11::Token&)> shape;
    int logins;
    std::size_t messages;  // the dialog in its message-only form
  };
  // The PIN pad case logs in once through the keypad and shows only a message; the other case
  // needs no login at all and shows nothing.
  const Case cases[] = {
      {"a PIN pad: a message says where to type it", [](fakep11::Token& t) { t.flags |= CKF_PROTECTED_AUTHENTICATION_PATH; },
       1, 1},
      {"no login needed",
       [](fakep11::Token& t) {
         t.flags &= ~CKF_LOGIN_REQUIRED;
         // objects[1] is certificate 1's private key; made public, it is in sight without any
         // login.
         t.objects[1].privateObject = false;
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakep11::Token t = UsualToken();
    c.shape(t);
    Open(std::move(t));
    auto s = SignWith(Cert(1));
    ASSERT_TRUE(s) << s.error().Message();
    ExpectVerifies(*s);
    EXPECT_EQ(requests_.size(), c.messages);
    for (const signer::PinRequest& r : requests_) EXPECT_TRUE(r.messageOnly) << "a PIN dialog was shown";
    EXPECT_EQ(module().loginAttempts, c.logins);
  }
}

TEST_F(FakeTokenStore, PinAnswersAndTries) {
  struct Case {
    const char* name;
    Answer answer;
    // The token's try counter before the signature; the fake spends one on a wrong PIN.
    int triesLeft;    // before the signature
    bool lockedBefore;
    std::string error;
    const base::Error* cause;  // reachable with base::Is, or null
    int prompts, loginAttempts;
  };
  // A wrong PIN costs one login and one dialog; a locked PIN stops before the dialog; a cancel, an
  // empty PIN, a timeout or a dialog that cannot start all stop before any login.
  const Case cases[] = {
      {"wrong PIN", Pin("9999"), 3, false, "token \"fake-token\": wrong PIN; few tries remain before the PIN locks",
       nullptr, 1, 1},
      {"wrong PIN, then one try left", Pin("9999"), 2, false,
       "token \"fake-token\": wrong PIN; one try remains before the PIN locks", nullptr, 1, 1},
      {"wrong PIN on the last try", Pin("9999"), 1, false, "token \"fake-token\": wrong PIN; the PIN is now locked",
       nullptr, 1, 1},
      {"a locked PIN asks nothing", Pin("1234"), 0, true,
       "token \"fake-token\": the PIN is locked; unblock it with the token's own tool", nullptr, 0, 0},
      {"cancelled", Fails(signer::ErrPinCancelled), 3, false, "token \"fake-token\": PIN entry was cancelled",
       &signer::ErrPinCancelled, 1, 0},
      {"empty: taken as a cancel, no try spent", Pin(""), 3, false,
       "token \"fake-token\": no PIN was entered; nothing was sent to the token", &signer::ErrPinCancelled, 1, 0},
      {"timed out", Fails(signer::ErrPinTimeout), 3, false,
       "token \"fake-token\": the PIN dialog timed out after 120 s; nothing was sent to the token",
       &signer::ErrPinTimeout, 1, 0},
      {"no dialog program", Fails(base::Error("PIN dialog \"pinentry\" could not be started: No such file")), 3, false,
       "token \"fake-token\": ask for the PIN: PIN dialog \"pinentry\" could not be started: No such file", nullptr, 1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    fakep11::Token t = UsualToken();
    t.triesLeft = c.triesLeft;
    // The flags mirror the counter as a token reports it: 2 tries left sets COUNT_LOW, 1 sets
    // FINAL_TRY, and a locked PIN sets PIN_LOCKED.
    if (c.triesLeft == 2) t.flags |= CKF_USER_PIN_COUNT_LOW;
    if (c.triesLeft == 1) t.flags |= CKF_USER_PIN_FINAL_TRY;
    if (c.lockedBefore) t.flags |= CKF_USER_PIN_LOCKED;
    Open(std::move(t));
    auto s = SignWith(Cert(1));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    if (c.cause != nullptr) {
      // The cause must survive the wrapping that adds the token's name, so callers can tell a
      // cancel or timeout apart with base::Is.
      EXPECT_TRUE(base::Is(s.error(), *c.cause));
    }
    EXPECT_EQ(requests_.size(), static_cast<std::size_t>(c.prompts));
    EXPECT_EQ(module().loginAttempts, c.loginAttempts);
    EXPECT_THAT(module().Outstanding(), IsEmpty());
  }
}

// A key whose CKA_ALWAYS_AUTHENTICATE is true signs only after a C_Login(CKU_CONTEXT_SPECIFIC)
// made after its C_SignInit (the fake refuses C_Sign otherwise, and that login anywhere else):
// with the PIN of the one dialog, or through the reader's keypad again.
TEST_F(FakeTokenStore, KeysThatCheckThePinAtEverySignature) {
  const auto digestInfo = *sign::DigestInfoSHA1(kDigest);
  struct Case {
    const char* name;
    std::function<void(fakep11::Token&)> shape;
    std::vector<fakep11::ScriptedAnswer> answers;
    std::string error;           // empty: it signs
    std::string log;             // the store's line for the signature, when it signs
    const base::Error* cause;    // reachable with base::Is, or null
    int dialogs, userLogins, keyLogins;
  };
  // Turns the token into a PIN pad whose keypad yields the given values, in the order of its
  // logins.
  const auto pinPad = [](std::vector<std::optional<std::string>> typed) {
    return [typed](fakep11::Token& t) {
      t.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
      t.keypad = typed;
    };
  };
  // dialogs counts full PIN dialogs, userLogins the CKU_USER logins and keyLogins the
  // CKU_CONTEXT_SPECIFIC ones; a second path means a second C_SignInit and so a second key login.
  const Case cases[] = {
      {"one dialog, the same PIN for both logins", [](fakep11::Token&) {}, {}, "",
       "pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS) token=\"fake-token\" key-login=CKU_CONTEXT_SPECIFIC", nullptr, 1, 1,
       1},
      {"the second path logs in again for its own operation", [](fakep11::Token&) {},
       {{"C_Sign", 1, CKR_FUNCTION_FAILED}}, "",
       "pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=\"fake-token\" key-login=CKU_CONTEXT_SPECIFIC; "
       "path 1 refused: C_Sign (CKM_SHA1_RSA_PKCS): CKR_FUNCTION_FAILED (0x6)",
       nullptr, 1, 1, 2},
      {"SHA-1 not offered: the key's login before CKM_RSA_PKCS", [](fakep11::Token& t) { t.sha1Mechanism = false; }, {},
       "",
       "pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=\"fake-token\" key-login=CKU_CONTEXT_SPECIFIC; "
       "CKM_SHA1_RSA_PKCS not offered",
       nullptr, 1, 1, 1},
      {"wrong PIN at the key's login", [](fakep11::Token&) {}, {{"C_Login", 2, CKR_PIN_INCORRECT}},
       "token \"fake-token\": wrong PIN for the signing key, which checks the PIN again at every signature", "",
       nullptr, 1, 1, 1},
      {"locked at the key's login", [](fakep11::Token&) {}, {{"C_Login", 2, CKR_PIN_LOCKED}},
       "token \"fake-token\": the PIN is locked (at the signing key's own PIN check); unblock it with the token's own "
       "tool",
       "", nullptr, 1, 1, 1},
      {"another failure at the key's login", [](fakep11::Token&) {}, {{"C_Login", 2, CKR_DEVICE_ERROR}},
       "token \"fake-token\": the signing key's own PIN check: C_Login (CKU_CONTEXT_SPECIFIC): CKR_DEVICE_ERROR (0x30)",
       "", nullptr, 1, 1, 1},
      {"a PIN pad asks the reader twice, no dialog", pinPad({}), {}, "",
       "pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS) token=\"fake-token\" key-login=CKU_CONTEXT_SPECIFIC", nullptr, 0, 1, 1},
      {"a PIN pad whose keypad is cancelled at the key's login", pinPad({"1234", std::nullopt}), {},
       "token \"fake-token\": PIN entry on the reader's keypad was cancelled (at the signing key's own PIN check)", "",
       &signer::ErrPinCancelled, 0, 1, 1},
      {"a PIN pad whose keypad is cancelled at the user's login", pinPad({std::nullopt}), {},
       "token \"fake-token\": PIN entry on the reader's keypad was cancelled", "", &signer::ErrPinCancelled, 0, 1, 0},
      {"a PIN pad with a wrong PIN typed at the key's login", pinPad({"1234", "9999"}), {},
       "token \"fake-token\": wrong PIN for the signing key, which checks the PIN again at every signature; few tries "
       "remain before the PIN locks",
       "", nullptr, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakep11::Token t = UsualToken();
    // objects[1] is certificate 1's key, the one every case signs with.
    t.objects[1].alwaysAuthenticate = true;
    c.shape(t);
    Open(std::move(t));
    ASSERT_EQ(Listed().size(), 3u);
    module().ResetCounts();
    // Set after ResetCounts, so the scripted call numbers count only the signature's calls;
    // C_Login number 2 is the key's login, since number 1 is the user's.
    module().answers = c.answers;
    auto s = SignWith(Cert(1));
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      ExpectVerifies(*s);
      EXPECT_EQ(log_.back(), c.log);
      ASSERT_EQ(module().signedInputs.size(), 1u);
      EXPECT_EQ(module().signedInputs[0].second,
                module().signedInputs[0].first == CKM_SHA1_RSA_PKCS ? kDigest
                                                                     : base::Bytes(digestInfo.begin(), digestInfo.end()));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      EXPECT_TRUE(module().signedInputs.empty());
      // C_SignInit happens once per key login, so equal counts prove that a failed key login ends
      // the signature instead of trying path 2.
      EXPECT_EQ(module().calls["C_SignInit"], c.keyLogins) << "no second path after the key's login failed";
    }
    if (c.cause != nullptr) {
      EXPECT_TRUE(base::Is(s.error(), *c.cause));
    }
    // Each login through the keypad shows the message; the PIN dialog is for the others.
    const bool pinPadToken = (token().flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    // For example "a PIN pad asks the reader twice": no dialogs and 1 + 1 = 2 messages; the first
    // case has one dialog and no messages.
    const auto messages = std::ranges::count_if(requests_, [](const auto& r) { return r.messageOnly; });
    EXPECT_EQ(static_cast<int>(requests_.size() - messages), c.dialogs);
    EXPECT_EQ(messages, pinPadToken ? c.userLogins + c.keyLogins : 0);
    if (pinPadToken) {
      // The last message names the key's own check when a key login happened, and only the plain
      // keypad request when the user's login was the last.
      EXPECT_THAT(requests_.back().description,
                  testing::EndsWith(c.keyLogins > 0 ? "on the reader's keypad once more: this key checks it at every "
                                                      "signature."
                                                    : "on the reader's keypad."));
    }
    // Every login is one C_Login call, scripted or not: for example 1 + 2 = 3 when the second path
    // logs in again.
    EXPECT_EQ(module().calls["C_Login"], c.userLogins + c.keyLogins);
    if (c.answers.empty()) {  // a scripted answer is not counted there
      EXPECT_EQ(module().contextLogins, c.keyLogins);
    }
    EXPECT_THAT(module().Outstanding(), IsEmpty());
  }
}

// While a login waits on the reader's keypad, the dialog in its message-only form says where
// to type the PIN; it closes when the login ends, or at once when the request is withdrawn
// (the login itself cannot be interrupted).
TEST_F(FakeTokenStore, APinPadLoginShowsWhereToTypeThePinUntilItEnds) {
  struct Case {
    const char* name;
    bool withdraw;
  };
  // In both cases the message opens while C_Login is held, and it must close exactly once.
  for (const Case c : {Case{"the login ends", false}, Case{"the request is withdrawn", true}}) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    int shown = 0, closed = 0;
    // The message blocks until the store stops its token or 10 s pass, counting when it opens and
    // closes; its empty answer is ignored in message-only form.
    answer_ = [&](const signer::PinRequest& r, std::stop_token stop) -> base::Result<signer::SecretText> {
      EXPECT_TRUE(r.messageOnly);
      std::unique_lock<std::mutex> lock(mu);
      ++shown;
      cv.notify_all();
      std::condition_variable_any wait;
      wait.wait_for(lock, stop, 10s, [] { return false; });
      ++closed;
      cv.notify_all();
      return signer::SecretText{};
    };
    fakep11::Token t = UsualToken();
    t.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    Open(std::move(t));
    ASSERT_EQ(Listed().size(), 3u);
    // Holds C_Login inside the module, so the login is in progress while the message is shown.
    module().gate.Close("C_Login");
    std::stop_source source;
    std::optional<base::Result<signer::Signature>> signature;
    // The signature runs on its own thread, since it stays blocked in C_Login until the gate
    // opens.
    std::jthread signer([&] { signature.emplace(SignWith(Cert(1), source.get_token())); });
    ASSERT_TRUE(module().gate.WaitHeld(10s)) << "the login never began";
    {
      std::unique_lock<std::mutex> lock(mu);
      // The message must be up while the keypad waits, and not yet closed.
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return shown == 1; })) << "no message while the keypad waits";
      EXPECT_EQ(closed, 0);
    }
    EXPECT_EQ(requests_.back().description,
              "https://portal.example asks to sign with the certificate \"Fake Signer 1\" on the token "
              "\"fake-token\".\n\nEnter the PIN for \"fake-token\" on the reader's keypad.");
    // Withdrawing must close the message at once even though C_Login is still held, since the
    // login cannot be interrupted.
    if (c.withdraw) {
      source.request_stop();
      std::unique_lock<std::mutex> lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return closed == 1; })) << "the message outlived its request";
    }
    // Only now does C_Login return; without the withdraw the store closes the message itself when
    // the login ends.
    module().gate.Open();
    signer.join();
    ASSERT_TRUE(signature);
    if (c.withdraw) {
      ASSERT_FALSE(*signature);
      EXPECT_TRUE(base::Is(signature->error(), signer::ErrCancelled)) << signature->error().Message();
      // After a withdraw the login still finishes, but no C_Sign follows it.
      EXPECT_EQ(module().calls["C_Sign"], 0);
    } else {
      ASSERT_TRUE(*signature) << signature->error().Message();
      ExpectVerifies(**signature);
    }
    const std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(closed, 1) << "the message outlived the login";
  }
}

TEST_F(FakeTokenStore, TheDialogSaysWhoAsksAndHowManyTriesAreLeft) {
  fakep11::Token t = UsualToken();
  t.flags |= CKF_USER_PIN_FINAL_TRY;
  // A 45 s PIN timeout, with a turn limit too long to matter here.
  Open(std::move(t), Limits(45s, 180s));
  ASSERT_TRUE(SignWith(Cert(1)));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].title, "TAVRO DSC Signer");
  EXPECT_EQ(requests_[0].description,
            "https://portal.example asks to sign with the certificate \"Fake Signer 1\" on the token \"fake-token\".\n\n"
            "Enter the token's PIN to allow this one signature.\n\nOnly one try remains before the PIN locks.");
  EXPECT_EQ(requests_[0].timeout, 45s);
}

TEST_F(FakeTokenStore, KeysThatAppearOnlyAfterTheLogin) {
  const base::Bytes c1 = Cert(1), c2 = Cert(2);
  fakep11::Token t;
  // Only certificate 1 has a key, and it is hidden, so a listing flags both certificates.
  t.objects = {CertObject(c1, Id(1)), PrivateKey(Id(1)), CertObject(c2, Id(2))};
  Open(std::move(t));
  EXPECT_EQ(Listed(), (std::map<std::string, bool>{{Thumbprint(c1), true}, {Thumbprint(c2), true}}));

  auto s = SignWith(c1);
  ASSERT_TRUE(s) << s.error().Message();
  ExpectVerifies(*s);

  // The key is looked for after the login; the PIN was right, so no try was spent.
  auto none = SignWith(c2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "token \"fake-token\" holds no private key for this certificate (none was found after the login)");
  EXPECT_EQ(requests_.size(), 2u);
  // Two dialogs and two logins in all, both with the right PIN, so the try counter stays at 3.
  EXPECT_EQ(module().loginAttempts, 2);
  EXPECT_EQ(token().triesLeft, 3);
}

TEST_F(FakeTokenStore, ACertificateWithoutAKeyOnATokenThatShowsKeysAsksNothing) {
  Open(UsualToken());
  // On a token whose keys are in sight, certificate 3 is known to be keyless, so the store fails
  // at once without a dialog or login.
  auto s = SignWith(Cert(3));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "token \"fake-token\" holds no private key for this certificate");
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(module().loginAttempts, 0);
}

TEST_F(FakeTokenStore, ATokenPulledOutMidSignature) {
  Open(UsualToken());
  ASSERT_EQ(Listed().size(), 3u);
  // Pulls the token out of slot 7 just before C_Sign, so the fake answers that call with
  // CKR_DEVICE_REMOVED.
  module().before = [](fakep11::Module& m, std::string_view call) {
    if (call == "C_Sign") m.RemoveToken(7);
  };
  auto s = SignWith(Cert(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "token \"fake-token\": C_Sign (CKM_SHA1_RSA_PKCS): CKR_DEVICE_REMOVED (0x32)");
  // The error carries ErrTokenGone as its cause, as well as the call and code in its message.
  EXPECT_TRUE(base::Is(s.error(), signer::pkcs11::ErrTokenGone));
  // Cleared so later calls do not try to remove the token again.
  module().before = nullptr;
  EXPECT_THAT(Listed(), IsEmpty());
  auto again = SignWith(Cert(1));
  // With the token gone, the store no longer knows the certificate at all.
  EXPECT_TRUE(!again && again.error().SameAs(signer::ErrNoCertificate));
}

TEST_F(FakeTokenStore, ARequestWithdrawnNeverSigns) {
  struct Case {
    const char* name;
    std::function<Answer(std::stop_source&)> answer;
    bool cancelFirst;
    int prompts;
    bool listedFirst = true;
    // The message names the token once the store has read it; the first case never reads one, so
    // its message has no token name.
    std::string error = "token \"fake-token\": the request was withdrawn; nothing was signed";
  };
  // The cases stop the request at four points: before anything is read, before the token's turn,
  // while the dialog is open, and after the PIN is entered but before the login.
  const Case cases[] = {
      {"gone before the token was read: no walk", [](std::stop_source&) { return Pin("1234"); }, true, 0, false,
       "the request was withdrawn; nothing was signed"},
      {"gone before its turn: no dialog", [](std::stop_source&) { return Pin("1234"); }, true, 0},
      {"gone while its dialog is open: the dialog closes",
       [](std::stop_source& source) {
         // A second thread stops the request 50 ms into the dialog; the dialog returns only when
         // the stop reaches the stop_token the store passed to it.
         return [&source, wait = OpenUntilCancelled()](const signer::PinRequest& r, std::stop_token t) {
           std::jthread canceller([&source] {
             std::this_thread::sleep_for(50ms);
             source.request_stop();
           });
           return wait(r, std::move(t));
         };
       },
       false, 1},
      {"gone by the time the PIN is entered: no login",
       [](std::stop_source& source) {
         return [&source](const signer::PinRequest& r, std::stop_token t) {
           // The request is stopped before the right PIN is returned, so the store must check the
           // cancel between the dialog and C_Login.
           source.request_stop();
           return Pin("1234")(r, std::move(t));
         };
       },
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source source;
    answer_ = c.answer(source);
    Open(UsualToken());
    if (c.listedFirst) {
      ASSERT_EQ(Listed().size(), 3u);
    }
    module().ResetCounts();
    // Stopped before SignFor begins, so the store must notice the cancel before any call or
    // dialog.
    if (c.cancelFirst) source.request_stop();
    auto s = SignWith(Cert(1), source.get_token());
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), signer::ErrCancelled)) << s.error().Message();
    EXPECT_EQ(s.error().Message(), c.error);
    if (!c.listedFirst) {
      EXPECT_EQ(module().CallsTotal(), 0) << "nothing read for a request already gone";
    }
    EXPECT_EQ(requests_.size(), static_cast<std::size_t>(c.prompts));
    // No case gets as far as a login, so no try is ever spent.
    EXPECT_EQ(module().loginAttempts, 0);
    EXPECT_EQ(module().calls["C_Sign"], 0);
    EXPECT_THAT(module().Outstanding(), IsEmpty());
  }
}

// A login covers every session of the program on the token: a walk during a signature would
// see the keys only the login shows (here: the key of certificate 1, which makes certificate
// 2 look keyless) and handles that end with the logout. The listing answers from what the
// store remembers instead, at once, and forgets nothing.
TEST_F(FakeTokenStore, AListingDuringASignatureEqualsOneWithoutALogin) {
  const base::Bytes c1 = Cert(1), c2 = Cert(2);
  fakep11::Token t;
  // Certificate 1's key is hidden and certificate 2 has none, so without a login both are flagged.
  t.objects = {CertObject(c1, Id(1)), PrivateKey(Id(1)), CertObject(c2, Id(2))};
  Open(std::move(t));
  const std::map<std::string, bool> withoutLogin = Listed();
  ASSERT_EQ(withoutLogin, (std::map<std::string, bool>{{Thumbprint(c1), true}, {Thumbprint(c2), true}}));

  // Holds C_Sign, so the signature sits inside its login while the listing runs.
  module().gate.Close("C_Sign");
  std::optional<base::Result<signer::Signature>> signature;
  std::jthread signer([&] { signature.emplace(SignWith(c1)); });
  ASSERT_TRUE(module().gate.WaitHeld(10s)) << "the signature never reached C_Sign";
  module().ResetCounts();
  // Run apart so a listing that waited on the signature shows up as a timeout instead of a hang.
  auto during = std::async(std::launch::async, [this] { return Listed(); });
  const bool answered = during.wait_for(10s) == std::future_status::ready;
  // Read before the gate opens, so it counts only reads made while the login was still in effect.
  const int tokenReads = module().CallCount("C_GetTokenInfo");  // while the signature still waits
  module().gate.Open();
  ASSERT_TRUE(answered) << "the listing waited for the signature";
  EXPECT_EQ(during.get(), withoutLogin);
  EXPECT_EQ(tokenReads, 0) << "the token was read during the login";
  signer.join();
  ASSERT_TRUE(signature && *signature) << (*signature).error().Message();
  ExpectVerifies(**signature);

  // The listing after the logout still equals the remembered one.
  EXPECT_EQ(Listed(), withoutLogin);
  module().ResetCounts();
  ASSERT_TRUE(SignWith(c1));
  // No slot list was read for this signature, so the token was remembered throughout.
  EXPECT_EQ(module().calls["C_GetSlotList"], 0) << "the token was forgotten and walked again";
}

// A listing whose request is withdrawn stops between modules, slots and tokens; what it read
// before stays remembered.
TEST_F(FakeTokenStore, AListingStopsWhenItsRequestIsWithdrawn) {
  struct Case {
    const char* name;
    // An empty withdrawAt stops the request before the listing starts; the hook then matches no
    // call.
    std::string withdrawAt;  // the call during which the request is withdrawn; empty: before
    int tokensRead;
  };
  const Case cases[] = {
      {"withdrawn before it began", "", 0},
      {"withdrawn during the slot list", "C_GetSlotList", 0},
      {"withdrawn while the first token is read", "C_FindObjectsInit", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(UsualToken());
    // Two more tokens with the same certificates, told apart by their serials, so there are
    // several tokens for the listing to stop between.
    for (CK_SLOT_ID id : {8, 9}) {
      fakep11::Token other = UsualToken();
      other.serial = std::to_string(id);
      module().slots.push_back({id, other});
    }
    std::stop_source source;
    if (c.withdrawAt.empty()) source.request_stop();
    module().before = [&](fakep11::Module&, std::string_view call) {
      if (call == c.withdrawAt) source.request_stop();
    };
    // The listing form that takes a stop_token, so the hook can withdraw it during a chosen call.
    auto listed = store_->CandidatesFor(source.get_token());
    module().before = nullptr;
    ASSERT_FALSE(listed);
    EXPECT_TRUE(base::Is(listed.error(), signer::ErrCancelled)) << listed.error().Message();
    // Stopped during C_FindObjectsInit, only the first token's info has been read, and the second
    // and third tokens are never reached.
    EXPECT_EQ(module().calls["C_GetTokenInfo"], c.tokensRead);
    module().ResetCounts();
    auto s = SignWith(Cert(1));
    ASSERT_TRUE(s) << s.error().Message();
    // When the first token was read, the signature needs no slot list; when none was read, it must
    // walk the slots once itself.
    EXPECT_EQ(module().calls["C_GetSlotList"], c.tokensRead == 0 ? 1 : 0) << "what was read is remembered";
  }
}

TEST_F(FakeTokenStore, AWaitForTheTokensTurnEndsWithItsCancelOrItsLimit) {
  // The first signature holds the token with its dialog open until it is let go.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, letGo = false;
  // The first signature's dialog signals it is open and then waits until letGo is set, holding the
  // token's turn all that time.
  answer_ = [&](const signer::PinRequest& r, std::stop_token t) {
    std::unique_lock<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
    cv.wait(lock, [&] { return letGo; });
    return Pin("1234")(r, std::move(t));
  };
  // A 300 ms turn limit: a waiting signature that ends sooner can only have ended through its
  // cancel.
  Open(UsualToken(), Limits(120s, 300ms));
  std::optional<base::Result<signer::Signature>> first;
  std::jthread holder([&] { first.emplace(SignWith(Cert(1))); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The token is held from here on, with the first signature's dialog open.
    cv.wait(lock, [&] { return open; });
  }

  std::stop_source source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto withdrawn = SignWith(Cert(2), source.get_token());
  ASSERT_FALSE(withdrawn);
  EXPECT_TRUE(base::Is(withdrawn.error(), signer::ErrCancelled)) << withdrawn.error().Message();
  // 250 ms is under the 300 ms turn limit, so passing proves the cancel ended the wait, not the
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms) << "the wait did not end with its cancel";

  // With no cancel, this one waits out the 300 ms turn limit and then fails as busy.
  auto late = SignWith(Cert(2));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "token \"fake-token\" is busy with another signature; try again");

  {
    const std::lock_guard<std::mutex> lock(mu);
    letGo = true;
  }
  cv.notify_all();
  holder.join();
  ASSERT_TRUE(first && *first) << (*first).error().Message();
  // Only the first signature ever reached its dialog; the two that waited asked nothing.
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(FakeTokenStore, ATokenSeenBeforeIsNotReadAgainForASignature) {
  Open(UsualToken());
  ASSERT_EQ(Listed().size(), 3u);
  module().ResetCounts();
  // A token already listed is confirmed with one token-info read and one value read of the chosen
  // certificate, not walked again.
  ASSERT_TRUE(SignWith(Cert(2)));
  EXPECT_EQ(module().valueReads, 1) << "only the chosen certificate's value, to confirm it";
  EXPECT_EQ(module().calls["C_GetSlotList"], 0);
  EXPECT_EQ(module().calls["C_GetTokenInfo"], 1);

  // A repeated listing reads each certificate once, in one call each, and no key it knew.
  module().ResetCounts();
  ASSERT_EQ(Listed().size(), 3u);
  // A repeated listing reads each of the three certificate values once and reads no key it already
  // knows.
  EXPECT_EQ(module().valueReads, 3);
  EXPECT_EQ(module().calls["C_GetAttributeValue"], 3) << "the three certificates";

  // A key added since is read, and gives its certificate the key flag.
  token().objects.push_back(PublicKey(Id(3)));
  module().ResetCounts();
  EXPECT_TRUE(Listed().at(Thumbprint(Cert(3))));
  // The three certificate reads, plus two for the new key: one for its sizes, one for its values.
  EXPECT_EQ(module().calls["C_GetAttributeValue"], 3 + 2) << "the new key: the sizes, then what it is";
}

TEST_F(FakeTokenStore, ATokenThatChangedIsReadAfresh) {
  const base::Bytes c1 = Cert(1), c2 = Cert(2), c4 = Cert(4);
  struct Case {
    const char* name;
    std::function<void(fakep11::Token&)> change;
    const base::Bytes* asked;
    bool signs;
  };
  // A new serial in the slot means another token, so the store must look again; a value swapped
  // under its handle must not be signed as the old certificate.
  const Case cases[] = {
      {"another token in the slot, holding the certificate elsewhere",
       [&](fakep11::Token& t) {
         t.serial = "0002";
         t.objects = {CertObject(c4, Id(4)), PrivateKey(Id(4)), CertObject(c1, Id(1)), PrivateKey(Id(1))};
       },
       &c1, true},
      {"another token in the slot, without the certificate",
       [&](fakep11::Token& t) {
         t.serial = "0002";
         t.objects = {CertObject(c4, Id(4)), PrivateKey(Id(4))};
       },
       &c1, false},
      {"a certificate replaced under its handle", [&](fakep11::Token& t) { t.objects[0].value = c4; }, &c1, false},
      {"a certificate replaced under its handle, the new one asked for",
       [&](fakep11::Token& t) { t.objects[0].value = c4; }, &c4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(UsualToken());
    ASSERT_EQ(Listed().size(), 3u);
    c.change(token());
    auto s = SignWith(*c.asked);
    if (c.signs) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->certificate, *c.asked);
      ExpectVerifies(*s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().SameAs(signer::ErrNoCertificate)) << s.error().Message();
      // A certificate not found fails before any dialog.
      EXPECT_TRUE(requests_.empty());
    }
  }
}

// The calls per operation on a token of 50 certificates with their key pairs (the figures of
// the closing note; printed, and held to what the memory promises).
TEST_F(FakeTokenStore, CallsPerOperation) {
  std::vector<base::Bytes> certs;
  for (int i = 1; i <= 50; ++i) certs.push_back(Cert(i));
  const auto bigToken = [&] {
    fakep11::Token t;
    for (int i = 1; i <= 50; ++i) {
      const auto id = Id(static_cast<std::uint8_t>(i));
      t.objects.push_back(CertObject(certs[i - 1], id));
      t.objects.push_back(PrivateKey(id));
      t.objects.push_back(PublicKey(id));
    }
    // Objects come in triples of certificate, private key and public key, so certificate i's key
    // sits at 3(i-1)+1; 3·48+1 is certificate 49's.
    t.objects[3 * 48 + 1].alwaysAuthenticate = true;  // certificate 49's key
    return t;
  };
  struct Row {
    std::string name;
    int calls, values;
  };
  std::vector<Row> rows;
  // Counts the calls and certificate values read by one operation alone, resetting the counters
  // first.
  const auto measure = [&](std::string name, const std::function<void()>& op) {
    module().ResetCounts();
    op();
    rows.push_back({std::move(name), module().CallsTotal(), module().valueReads});
  };
  Open(bigToken());
  measure("listing (first)", [&] { ASSERT_EQ(Listed().size(), 50u); });
  measure("listing (again)", [&] { ASSERT_EQ(Listed().size(), 50u); });
  // certs[49] is certificate 50, whose key does not check the PIN again; certs[48] is certificate
  // 49, whose key does.
  measure("signature on a token seen before", [&] { ASSERT_TRUE(SignWith(certs[49])); });
  // Once the token's mechanisms are known, as they are for every signature after its first.
  measure("the next signature", [&] { ASSERT_TRUE(SignWith(certs[49])); });
  measure("the next, always-authenticate key", [&] { ASSERT_TRUE(SignWith(certs[48])); });
  // A new store and module, so this signature starts with nothing remembered.
  Open(bigToken());
  measure("signature, nothing listed before", [&] { ASSERT_TRUE(SignWith(certs[49])); });
  for (const Row& r : rows) {
    std::printf("pkcs11 calls: %-36s %4d calls, %3d certificate values read\n", r.name.c_str(), r.calls, r.values);
  }
  // rows[1] is the repeated listing: it reads each of the 50 certificate values once.
  EXPECT_EQ(rows[1].values, 50);
  // A bare walk of this token is 56 calls: slots, session, one search, one read each, close.
  EXPECT_LE(rows[1].calls, 60) << "a repeated listing makes one search and reads no key";
  // rows[2] is the first signature on the listed token: one value read, to confirm the chosen
  // certificate.
  EXPECT_EQ(rows[2].values, 1);
  EXPECT_LT(rows[2].calls, 16);
  // rows[3] and rows[4] differ only in the key, so the one extra call is the key's own login.
  EXPECT_EQ(rows[4].calls, rows[3].calls + 1) << "one call more: the key's own login";
}

}  // namespace
