// The PKCS#11 store against a real module, SoftHSM2, with a token made at test time from the
// several-key fixture, and against test modules that fail on purpose. The PIN dialog is a
// stand-in function here (the dialog client has tests of its own).
#include "signer/pkcs11/pkcs11_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "certmeta/certinfo.h"
#include "sign/sign.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

constexpr const char* kPin = "123456";  // the test token's PIN (make-softhsm-token.sh)

// Reads whitespace-separated name and thumbprint pairs from the fixture into a map by name, so
// tests look thumbprints up by names such as "eligible" or "nokey".
std::map<std::string, std::string> Thumbprints() {
  std::map<std::string, std::string> out;
  std::istringstream in(testsupport::TestFile("multi/thumbprints.txt"));
  for (std::string name, tp; in >> name >> tp;) out[name] = tp;
  return out;
}

// The 32-byte digest every test signs; ExpectVerifies checks each signature against this same
// value.
const base::Bytes kDigest(32, 0x5a);

class PKCS11StoreTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory name carries the process id so runs in separate processes get separate token
    // directories. The path is on the heap for the whole suite and freed in TearDownTestSuite.
    dir_ = new fs::path(fs::temp_directory_path() / ("tavro-pkcs11-" + std::to_string(::getpid())));
    const std::string command = std::string(TAVRO_TOKEN_SCRIPT) + " " + dir_->string() + " >/dev/null";
    // The token script must exit with 0. SOFTHSM2_CONF then points the module at the token just
    // made, before any store loads it.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ::setenv("SOFTHSM2_CONF", (*dir_ / "softhsm2.conf").c_str(), 1);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // A store over SoftHSM whose dialog answers with `pin` (or a cancel) and records requests.
  std::shared_ptr<signer::Store> Open(std::string pin = kPin, std::string module = TAVRO_SOFTHSM_MODULE) {
    // Every store opened here records its log lines and PIN requests in the fixture's members
    // under mu_, so tests can inspect them once the calls return.
    auto store = signer::OpenPKCS11Store({
        .modulePath = std::move(module),
        .logf = base::Logf([this](std::string_view line) {
          const std::lock_guard<std::mutex> g(mu_);
          log_.emplace_back(line);
        }),
        .prompt =
            [this, pin](const signer::PinRequest& r, std::stop_token) -> base::Result<signer::SecretText> {
              {
                const std::lock_guard<std::mutex> g(mu_);
                requests_.push_back(r);
              }
              // openPrompts_ counts the prompts open right now, and the compare-exchange loop
              // raises maxOpen_ to that count when it is higher. The 50 ms sleep keeps each prompt
              // open long enough that two overlapping ones would be seen.
              const int open = ++openPrompts_;
              int seen = maxOpen_.load();
              while (open > seen && !maxOpen_.compare_exchange_weak(seen, open)) {
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              --openPrompts_;
              // An empty pin answers with a cancel, which is how Open("") makes a cancelling
              // store.
              if (pin.empty()) return base::Fail(signer::ErrPinCancelled);
              signer::SecretText s;
              for (char c : pin) (void)s.push_back(c);
              return s;
            },
    });
    EXPECT_TRUE(store) << store.error().Message();
    // A failed open fails the test and yields null, which the tests check with ASSERT_TRUE.
    return store ? *store : nullptr;
  }

  void ExpectVerifies(const signer::Signature& s) {
    auto cert = crypto::Certificate::Parse(s.certificate);
    ASSERT_TRUE(cert);
    ASSERT_NE((*cert)->Rsa(), nullptr);
    // The signature must verify under the RSA key of the certificate it came with.
    EXPECT_TRUE(sign::VerifyICEGATE(*(*cert)->Rsa(), kDigest, s.signature));
  }

  static fs::path* dir_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<signer::PinRequest> requests_;
  std::atomic<int> openPrompts_{0}, maxOpen_{0};
};
fs::path* PKCS11StoreTest::dir_ = nullptr;

TEST_F(PKCS11StoreTest, ListsEveryCertificateWithItsKeyFlag) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Name(), "pkcs11");
  auto candidates = store->Candidates();
  ASSERT_TRUE(candidates) << candidates.error().Message();
  std::map<std::string, bool> keyOf;
  // Keyed by thumbprint so the fixture's list can be compared in size and in content.
  for (const auto& c : *candidates) keyOf[certmeta::Thumbprint(*c.Certificate)] = c.HasPrivateKey;
  const auto tps = Thumbprints();
  ASSERT_EQ(keyOf.size(), tps.size());
  for (const auto& [name, tp] : tps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(keyOf.contains(tp));
    EXPECT_EQ(keyOf[tp], name != "nokey");
  }
  EXPECT_TRUE(requests_.empty()) << "listing never asks for a PIN";
}

TEST_F(PKCS11StoreTest, EverySignatureAsksForThePinAndVerifies) {
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string tp = Thumbprints().at("eligible");
  // Two signatures with one store must bring two PIN requests.
  for (int i = 0; i < 2; ++i) {
    auto s = store->SignFor(tp, kDigest, "https://portal.example", {});
    ASSERT_TRUE(s) << s.error().Message();
    ExpectVerifies(*s);
  }
  ASSERT_EQ(requests_.size(), 2u) << "a login never outlives its signature";
  EXPECT_EQ(requests_[0].title, "TAVRO DSC Signer");
  EXPECT_THAT(requests_[0].description, HasSubstr("https://portal.example"));
  EXPECT_THAT(requests_[0].description, HasSubstr("\"tavro-test\""));
  // The last log line names the signing mechanism the store used.
  EXPECT_THAT(log_.back(), HasSubstr("pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS)"));
}

TEST_F(PKCS11StoreTest, RefusalsAreErrorsAndOnlyAnUnknownCertificateIsErrNoCertificate) {
  auto store = Open();
  ASSERT_TRUE(store);
  const auto tps = Thumbprints();

  auto unknown = store->Sign(std::string(40, 'a'), kDigest);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().SameAs(signer::ErrNoCertificate));
  // Differs from the real thumbprint only in the case of its first character, and must still count
  // as an unknown certificate.
  auto upper = store->Sign("A" + tps.at("eligible").substr(1), kDigest);
  EXPECT_TRUE(!upper && upper.error().SameAs(signer::ErrNoCertificate));

  auto shortDigest = store->Sign(tps.at("eligible"), base::Bytes(31, 1));
  EXPECT_TRUE(!shortDigest && shortDigest.error().SameAs(signer::ErrDigestLength));

  auto keyless = store->Sign(tps.at("nokey"), kDigest);
  ASSERT_FALSE(keyless);
  EXPECT_THAT(keyless.error().Message(), HasSubstr("holds no private key"));
  EXPECT_TRUE(requests_.empty()) << "no dialog for what cannot sign";

  // The cancelled and wrong-PIN cases use new stores on the same token, whose dialogs answer with
  // an empty and a wrong PIN.
  auto cancelled = Open("")->Sign(tps.at("eligible"), kDigest);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), signer::ErrPinCancelled));
  EXPECT_EQ(cancelled.error().Message(), "token \"tavro-test\": PIN entry was cancelled");

  auto wrong = Open("000000")->Sign(tps.at("eligible"), kDigest);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), HasSubstr("token \"tavro-test\": wrong PIN"));

  // A right PIN after a wrong one still signs.
  auto after = store->Sign(tps.at("eligible"), kDigest);
  ASSERT_TRUE(after) << after.error().Message();
}

TEST_F(PKCS11StoreTest, SignaturesOnOneTokenTakeTurns) {
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string tp = Thumbprints().at("eligible");
  std::vector<std::thread> threads;
  std::vector<base::Result<signer::Signature>> results(3, base::Fail("not run"));
  // Three threads sign at once with one store and token. Results start as failures, so a thread
  // that never stored its result fails the test.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { results[i] = store->SignFor(tp, kDigest, "https://a.example", {}); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    ExpectVerifies(*r);
  }
  EXPECT_EQ(requests_.size(), 3u);
  // Each signature asked once, and the dialogs never overlapped.
  EXPECT_EQ(maxOpen_.load(), 1) << "two dialogs for one token were open at once";
}

TEST_F(PKCS11StoreTest, FailingModules) {
  // A module named on the command line that cannot start is an error at start-up.
  auto atInit = signer::OpenPKCS11Store({.modulePath = TAVRO_FAILING_MODULE_INIT, .logf = {}, .prompt = {}});
  ASSERT_FALSE(atInit);
  EXPECT_THAT(atInit.error().Message(), HasSubstr("CKR_DEVICE_ERROR"));
  auto missing = signer::OpenPKCS11Store({.modulePath = "/nonexistent/module.so", .logf = {}, .prompt = {}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("load PKCS#11 module \"/nonexistent/module.so\""));

  // A module whose slots fail lists nothing, is logged once, and never fails the listing.
  auto store = Open(kPin, TAVRO_FAILING_MODULE_SLOTS);
  ASSERT_TRUE(store);
  for (int i = 0; i < 3; ++i) {
    auto listed = store->Candidates();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
  }
  auto sign = store->Sign(Thumbprints().at("eligible"), kDigest);
  EXPECT_TRUE(!sign && sign.error().SameAs(signer::ErrNoCertificate));
  int skipped = 0;
  // Counts the log lines naming the skip. Exactly one after three listings and a signature means
  // the failing slot list is logged once, not on every call.
  for (const auto& line : log_) skipped += line.find("skipped: C_GetSlotList: CKR_DEVICE_ERROR") != std::string::npos;
  EXPECT_EQ(skipped, 1);
}

}  // namespace
