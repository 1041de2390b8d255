/*
 * Tests the PKCS#12 signing store on POSIX. Each test writes fixture files into a per-process
 * temporary directory, opens them with OpenPKCS12Store, and checks the listed candidates, the
 * signatures and the exact error texts. Candidates reports certificates in the file's order, each
 * with a flag for whether a key belongs to it. Sign picks a certificate by exact thumbprint text
 * and refuses a digest of the wrong length. Every test opens its own store from a freshly written
 * file, so no store is shared between tests.
 */
#include "signer/pkcs12/pkcs12_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "certmeta/certinfo.h"
#include "sign/sign.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// Password of the PKCS#12 fixtures; the startup-error test checks that a password never appears in
// an error message.
constexpr const char* kPassword = "fixture-only";
// Thumbprints in the form Sign matches: 40 lowercase hex characters with no spaces. SignRefusals
// shows that an uppercase or padded form finds nothing. The CA one names the certificate that has
// no private key.
constexpr const char* kLeafThumbprint = "623140e00d3b19e881d99f4e40b20dd9eb20c40b";
constexpr const char* kCAThumbprint = "a78927817ca0ba4cf67df1cc2418c174bbfcf634";

// Reads a test file into bytes so it can be compared with Der() and with signature results.
base::Bytes Fixture(const char* path) {
  const std::string s = testsupport::TestFile(path);
  return base::Bytes(s.begin(), s.end());
}

class PKCS12StoreTest : public testing::Test {
 protected:
  // The pid in the directory name keeps test processes running side by side from sharing or
  // deleting each other's files.
  PKCS12StoreTest() : dir_(fs::temp_directory_path() / ("tavro-p12-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  // Removes every file the test wrote, including the directory that one startup-error case passes
  // as a path.
  ~PKCS12StoreTest() override { fs::remove_all(dir_); }

  // The fixture written to a file of its own.
  std::string Write(const char* name, std::string_view bytes) {
    const fs::path p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::string WriteFixture(const char* fixture) {
    // Only the basename is kept, so p12/leaf.p12 becomes dir_/leaf.p12; two fixtures with the same
    // basename would land on one file.
    return Write(fs::path(fixture).filename().c_str(), testsupport::TestFile(fixture));
  }

  fs::path dir_;
};

TEST_F(PKCS12StoreTest, ListsEveryCertificateAndSignsAsTheOpensslTool) {
  // Both files must give identical results: the same two certificates and the same signature,
  // however the second file is encoded.
  for (const char* file : {"p12/leaf.p12", "p12/leaf-3des.p12"}) {
    SCOPED_TRACE(file);
    auto store = signer::OpenPKCS12Store(WriteFixture(file), kPassword);
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ((*store)->Name(), "pkcs12");

    auto list = (*store)->Candidates();
    ASSERT_TRUE(list);
    // Certificates come back in the file's order: the leaf with its key first, then the CA without
    // one.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Certificate->Der(), Fixture("p12/leaf.der"));
    EXPECT_TRUE((*list)[0].HasPrivateKey);
    EXPECT_EQ((*list)[1].Certificate->Der(), Fixture("p12/ca.der"));
    EXPECT_FALSE((*list)[1].HasPrivateKey);

    auto result = (*store)->Sign(kLeafThumbprint, Fixture("p12/digest.bin"));
    ASSERT_TRUE(result) << result.error().Message();
    // A byte-for-byte comparison holds because signing the same digest with the same key gives the
    // same bytes each time, which the concurrent test also requires.
    EXPECT_EQ(result->signature, Fixture("p12/leaf.sig"));
    EXPECT_EQ(result->certificate, Fixture("p12/leaf.der"));
  }
}

TEST_F(PKCS12StoreTest, SignRefusals) {
  auto store = signer::OpenPKCS12Store(WriteFixture("p12/leaf.p12"), kPassword);
  ASSERT_TRUE(store) << store.error().Message();
  const base::Bytes digest = Fixture("p12/digest.bin");

  // A digest cut to 31 bytes must fail with ErrDigestLength rather than reach the key.
  auto shortDigest = (*store)->Sign(kLeafThumbprint, std::span(digest).first(31));
  ASSERT_FALSE(shortDigest);
  EXPECT_TRUE(shortDigest.error().SameAs(signer::ErrDigestLength));

  // Thumbprint matching is exact: an uppercase or space-prefixed form of the leaf's thumbprint
  // finds no certificate.
  for (const std::string tp : {"623140E00D3B19E881D99F4E40B20DD9EB20C40B", " 623140e00d3b19e881d99f4e40b20dd9eb20c40b"}) {
    auto missing = (*store)->Sign(tp, digest);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().SameAs(signer::ErrNoCertificate)) << tp;
  }

  // The CA certificate is found but has no key, which gives a different error from a missing
  // certificate.
  auto keyless = (*store)->Sign(kCAThumbprint, digest);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().Message(),
            "acquire private key: the PKCS#12 file holds no private key for this certificate");
}

TEST_F(PKCS12StoreTest, StartUpErrorsNameTheFileAndNeverThePassword) {
  const std::string leaf = WriteFixture("p12/leaf.p12");
  const std::string nokey = WriteFixture("p12/nokey.p12");
  const std::string garbage = Write("garbage.p12", "not a PKCS#12 file at all");
  const std::string orphan = WriteFixture("multi/orphan-key.p12");
  const std::string missing = (dir_ / "missing.p12").string();
  struct Case {
    std::string path, password, want;
    // Left empty where the error wraps nothing; only the two read failures carry an
    // operating-system cause.
    std::string cause = "";  // the wrapped cause's own text, reachable through Cause()
  };
  const Case cases[] = {
      {missing, kPassword, "read PKCS#12 file \"" + missing + "\": No such file or directory",
       "No such file or directory"},
      {dir_.string(), kPassword, "read PKCS#12 file \"" + dir_.string() + "\": Is a directory", "Is a directory"},
      {leaf, "Wr0ng-Secret", "PKCS#12 file \"" + leaf + "\": wrong password, or the file is damaged"},
      {leaf, "", "PKCS#12 file \"" + leaf + "\": wrong password, or the file is damaged"},
      {nokey, kPassword, "PKCS#12 file \"" + nokey + "\" holds no private key"},
      {garbage, kPassword, "PKCS#12 file \"" + garbage + "\" is not a PKCS#12 file"},
      {orphan, kPassword, "PKCS#12 file \"" + orphan + "\": its private key belongs to none of its certificates"},
  };
  for (const Case& c : cases) {
    auto store = signer::OpenPKCS12Store(c.path, c.password);
    ASSERT_FALSE(store) << c.want;
    EXPECT_EQ(store.error().Message(), c.want);
    const base::Error* cause = store.error().Cause();
    // A missing cause compares as the empty string, so one line checks both whether there is a
    // cause and its text.
    EXPECT_EQ(cause != nullptr ? cause->Message() : "", c.cause) << c.want;
    // An empty password is a substring of any message, so the check runs only for non-empty ones.
    if (!c.password.empty()) {
      EXPECT_THAT(store.error().Message(), Not(HasSubstr(c.password)));
    }
  }
}

TEST_F(PKCS12StoreTest, ConcurrentSignsAllGiveTheSameSignature) {
  auto store = signer::OpenPKCS12Store(WriteFixture("p12/leaf.p12"), kPassword);
  ASSERT_TRUE(store) << store.error().Message();
  const base::Bytes digest = Fixture("p12/digest.bin");
  const base::Bytes want = Fixture("p12/leaf.sig");
  // Atomic because all four threads increment it at once.
  std::atomic<int> good{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto s = (*store)->Sign(kLeafThumbprint, digest);
        if (s && s->signature == want) ++good;
      }
    });
  }
  // Destroying the jthreads joins them, so every sign has finished before good is read; 4 threads
  // times 10 signs gives 40.
  threads.clear();
  EXPECT_EQ(good.load(), 40);
}

// multi/thumbprints.txt: the name and thumbprint of each certificate of multi/store.p12, in
// the file's order.
std::vector<std::pair<std::string, std::string>> MultiThumbprints() {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(testsupport::TestFile("multi/thumbprints.txt"));
  // Reads whitespace-separated name/thumbprint pairs until extraction fails, so a name must
  // contain no spaces.
  for (std::string name, tp; in >> name >> tp;) out.emplace_back(name, tp);
  return out;
}

// Names as real DSCs spell them (an e-mail address as a UTF8String, '&' in a PrintableString)
// are read by our own reader, and the certificate finds its key by the public key it reads.
TEST_F(PKCS12StoreTest, CertificateWithNamesAsDSCsSpellThemListsAndSigns) {
  auto store = signer::OpenPKCS12Store(WriteFixture("p12/dsc-names.p12"), kPassword);
  ASSERT_TRUE(store) << store.error().Message();
  auto list = (*store)->Candidates();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const signer::Candidate& c = list->front();
  EXPECT_TRUE(c.HasPrivateKey);
  EXPECT_THAT(certmeta::NameText(c.Certificate->Subject()), HasSubstr("O=Asha & Sons Exports"));

  const base::Bytes digest = Fixture("p12/digest.bin");
  // The thumbprint is computed from the listed certificate, so this fixture needs no thumbprint
  // constant.
  auto result = (*store)->Sign(certmeta::Thumbprint(*c.Certificate), digest);
  ASSERT_TRUE(result) << result.error().Message();
  // Verified against the certificate's own public key rather than compared with stored signature
  // bytes.
  EXPECT_TRUE(sign::VerifyICEGATE(*c.Certificate->Rsa(), digest, result->signature));
}

// Seven certificates, six keys stored in another order than their certificates (one in a
// plain key bag, the rest shrouded): each certificate must sign with its own key.
TEST_F(PKCS12StoreTest, FileWithSeveralKeysSignsWithEachCertificatesOwnKey) {
  auto store = signer::OpenPKCS12Store(WriteFixture("multi/store.p12"), kPassword);
  ASSERT_TRUE(store) << store.error().Message();
  auto list = (*store)->Candidates();
  ASSERT_TRUE(list);
  const auto want = MultiThumbprints();
  // Seven entries are expected in thumbprints.txt, matched to the listed certificates one for one
  // by position.
  ASSERT_EQ(want.size(), 7u);
  ASSERT_EQ(list->size(), want.size());

  const base::Bytes digest = Fixture("p12/digest.bin");
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [name, thumbprint] = want[i];
    SCOPED_TRACE(name);
    const signer::Candidate& c = (*list)[i];
    EXPECT_EQ(certmeta::Thumbprint(*c.Certificate), thumbprint);
    // Only the entry named nokey lacks a private key.
    EXPECT_EQ(c.HasPrivateKey, name != "nokey");

    auto result = (*store)->Sign(thumbprint, digest);
    if (!c.HasPrivateKey) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(),
                "acquire private key: the PKCS#12 file holds no private key for this certificate");
      continue;
    }
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->certificate, c.Certificate->Der());
    ASSERT_NE(c.Certificate->Rsa(), nullptr);
    EXPECT_TRUE(sign::VerifyICEGATE(*c.Certificate->Rsa(), digest, result->signature));
    // Not merely some key of the file: the first certificate's key does not verify it.
    if (i != 0) {
      // A signature from another certificate that also verified under the first certificate's key
      // would mean keys were mixed up.
      EXPECT_FALSE(sign::VerifyICEGATE(*(*list)[0].Certificate->Rsa(), digest, result->signature));
    }
  }
}

}  // namespace
