// The store backend's logic against the scripted crypt32/ncrypt fake: enumeration, lookup,
// both signing paths, the error values and texts, and the release of every handle.
#include "signer/winstore/winstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sign/sign.h"
#include "support/fake_cert_store_ops.h"
#include "support/test_files.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::FakeCertStoreOps;

// The leaf certificate's thumbprint in the exact form Sign matches.
constexpr const char* kLeafThumbprint = "623140e00d3b19e881d99f4e40b20dd9eb20c40b";
constexpr std::uint32_t kNotSupported = 0x80090029;  // NTE_NOT_SUPPORTED
constexpr std::uint32_t kBadData = 0x80090027;       // NTE_INVALID_PARAMETER

base::Bytes Fixture(const char* path) {
  const std::string s = testsupport::TestFile(path);
  return base::Bytes(s.begin(), s.end());
}

// Builds a 32-byte digest with d[i] = i*7+1, giving 1, 8, 15, up to 218. 32 is the length Sign
// accepts, whereas 0, 31 and 33 are refused.
base::Bytes Digest() {
  base::Bytes d(32);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return d;
}

class WinStoreTest : public testing::Test {
 protected:
  // Routes every log line into logged. It also sets the 256-byte signature that the fake returns
  // on both paths, so each test can check both the logged text and the bytes that came back.
  WinStoreTest() {
    store.SetLogf(base::Logf([this](std::string_view line) { logged.emplace_back(line); }));
    signature.assign(256, 0x5a);
    signature.front() = 0x01;
    ops.path1.signature = signature;
    ops.path2.signature = signature;
  }
  // Each test must leave no handle open in the fake: every opened store, enumerated or duplicated
  // context, and key must be released.
  void TearDown() override { EXPECT_THAT(ops.Outstanding(), IsEmpty()); }

  FakeCertStoreOps ops;
  // Declared after ops, so ops is constructed before the store is built over it.
  signer::WinStore store{ops};
  std::vector<std::string> logged;
  base::Bytes signature;
  const base::Bytes leaf = Fixture("p12/leaf.der");
  const base::Bytes ca = Fixture("p12/ca.der");
};

TEST_F(WinStoreTest, ListsParsableCertificatesWithTheirKeyFlag) {
  // The second field is the key property's size: only a present, non-zero size counts as having a
  // key. The invalid DER entry is dropped, which leaves three candidates.
  ops.entries = {
      {leaf, 88},
      {base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, 88},  // not a certificate: skipped
      {ca, 0},                                          // property of size zero
      {Fixture("p12/other.der"), std::nullopt},         // property query fails
  };
  auto list = store.Candidates();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Certificate->Der(), leaf);
  EXPECT_TRUE((*list)[0].HasPrivateKey);
  EXPECT_EQ((*list)[1].Certificate->Der(), ca);
  EXPECT_FALSE((*list)[1].HasPrivateKey);
  EXPECT_FALSE((*list)[2].HasPrivateKey);
  // Candidates opens the MY store and closes it before returning.
  EXPECT_EQ(ops.calls.front(), "CertOpenSystemStoreW MY");
  EXPECT_EQ(ops.calls.back(), "CertCloseStore flags=0");
  EXPECT_EQ(store.Name(), "winstore");
}

TEST_F(WinStoreTest, EmptyStoreAndFailedEnumerationEndTheListWithoutError) {
  auto empty = store.Candidates();
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());

  ops.entries = {{leaf}, {ca}};
  // Enumeration fails after the first entry; the list keeps what it had read and is still a
  // success.
  ops.enumFailsAfter = 1;
  auto partial = store.Candidates();
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->size(), 1u);
  EXPECT_EQ((*partial)[0].Certificate->Der(), leaf);
}

TEST_F(WinStoreTest, OpenFailureIsWrappedWithTheStoreName) {
  const base::Error cause("Access is denied.");
  ops.openError = cause;
  ops.entries = {{leaf}};
  auto list = store.Candidates();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "open MY store: Access is denied.");
  // The wrapped error still matches its cause through base::Is.
  EXPECT_TRUE(base::Is(list.error(), cause));

  auto result = store.Sign(kLeafThumbprint, Digest());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "open MY store: Access is denied.");
  // Sign opens the store again on its own, so the same failure appears twice in the call log.
  EXPECT_THAT(ops.calls, ElementsAre("CertOpenSystemStoreW MY", "CertOpenSystemStoreW MY"));
}

TEST_F(WinStoreTest, Path1SignsAndReleasesKeyThenCertificate) {
  // A one-byte non-certificate comes first, so the leaf is found at ctx1 after ctx0 is skipped.
  ops.entries = {{base::Bytes{0x01}}, {leaf}};
  const base::Bytes digest = Digest();
  auto result = store.Sign(kLeafThumbprint, digest);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->signature, signature);
  EXPECT_EQ(result->certificate, leaf);
  EXPECT_THAT(logged, ElementsAre("cng sign path=1 (pszAlgId=SHA1)"));
  // The found context is duplicated and the enumerated one freed before the store is closed, so
  // the key is acquired with the store already shut. NCryptSignHash runs twice: first with out=0
  // to learn the size, then to sign into 256 bytes. The key is freed before the certificate.
  EXPECT_THAT(ops.calls, ElementsAre("CertOpenSystemStoreW MY", "CertEnumCertificatesInStore -> ctx0",
                                     "CertEnumCertificatesInStore -> ctx1", "CertDuplicateCertificateContext ctx1 -> dup1",
                                     "CertFreeCertificateContext ctx1", "CertCloseStore flags=0",
                                     "CryptAcquireCertificatePrivateKey dup1 flags=0x40000",
                                     "NCryptSignHash key pad=SHA1 in=20 out=0 flags=2",
                                     "NCryptSignHash key pad=SHA1 in=20 out=256 flags=2", "NCryptFreeObject key",
                                     "CertFreeCertificateContext dup1"));
  const auto inner = sign::InnerSHA1(digest).value();
  // The second NCryptSignHash call must receive the 20-byte InnerSHA1 of the digest.
  EXPECT_EQ(ops.signCalls.at(1).input, base::Bytes(inner.begin(), inner.end()));
}

TEST_F(WinStoreTest, SigningPathsAndTheirTexts) {
  using Answer = FakeCertStoreOps::SignAnswer;
  // sizeStatus answers the sizing call, size is the length that call reports, and signStatus
  // answers the signing call.
  const auto answer = [](std::uint32_t sizeStatus, std::uint32_t size, std::uint32_t signStatus) {
    Answer a;
    a.sizeStatus = sizeStatus;
    a.size = size;
    a.signStatus = signStatus;
    return a;
  };
  const Answer fine = answer(0, 256, 0);
  struct Case {
    const char* name;
    Answer path1, path2;
    std::string error;       // empty: success
    std::string log;         // the one line expected on success
  };
  // Any path-1 refusal falls back to path 2 and logs why; this includes a reported size of zero,
  // which shows as status 0x0. When both paths fail, the error names both texts and its cause is
  // the path-2 failure.
  const Case cases[] = {
      {"path 1 sizing refused", answer(kNotSupported, 256, 0), fine, "",
       "cng sign path=2 (raw DigestInfo fallback); path 1 refused by this KSP: NCryptSignHash sizing failed: status "
       "0x80090029"},
      {"path 1 signing refused", answer(0, 256, kNotSupported), fine, "",
       "cng sign path=2 (raw DigestInfo fallback); path 1 refused by this KSP: NCryptSignHash failed: status 0x80090029"},
      {"path 1 sizes zero", answer(0, 0, 0), fine, "",
       "cng sign path=2 (raw DigestInfo fallback); path 1 refused by this KSP: NCryptSignHash sizing failed: status 0x0"},
      {"both refused",
       answer(kNotSupported, 256, 0),
       answer(0, 256, kBadData),
       "NCryptSignHash failed on both paths: path1=NCryptSignHash sizing failed: status 0x80090029; "
       "path2=NCryptSignHash failed: status 0x80090027",
       ""},
  };
  const base::Bytes digest = Digest();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops.entries = {{leaf}};
    ops.calls.clear();
    ops.signCalls.clear();
    logged.clear();
    ops.path1 = c.path1;
    ops.path2 = c.path2;
    // answer() leaves signature empty, so it is set again after the copies.
    ops.path1.signature = ops.path2.signature = signature;

    auto result = store.Sign(kLeafThumbprint, digest);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_EQ(result->signature, signature);
      EXPECT_THAT(logged, ElementsAre(c.log));
      // Path 2 hands over the ready-made DigestInfo, without padding information.
      const auto info = sign::DigestInfoSHA1(digest).value();
      // Path 2 passes no algorithm id and the full DigestInfo as input.
      EXPECT_EQ(ops.signCalls.back().algId, "");
      EXPECT_EQ(ops.signCalls.back().input, base::Bytes(info.begin(), info.end()));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), c.error);
      ASSERT_NE(result.error().Cause(), nullptr);
      EXPECT_EQ(result.error().Cause()->Message(), "NCryptSignHash failed: status 0x80090027");
      // Nothing is logged when signing fails.
      EXPECT_THAT(logged, IsEmpty());
    }
    // Whatever the outcome, the key is freed first and then the certificate.
    EXPECT_THAT(std::vector<std::string>(ops.calls.end() - 2, ops.calls.end()),
                ElementsAre("NCryptFreeObject key", "CertFreeCertificateContext dup0"));
    EXPECT_THAT(ops.Outstanding(), IsEmpty());
  }
}

TEST_F(WinStoreTest, KeyAcquisitionOutcomes) {
  const base::Error denied("The operation was canceled by the user.");
  constexpr auto kCNG = signer::kCertNCryptKeySpec;
  constexpr const char* kNotCNG =
      "certificate's key is not a CNG (NCrypt) key; a legacy CSP-only token is not supported";
  struct Case {
    const char* name;
    base::Result<signer::AcquiredKey> acquire;
    std::string error;  // empty: success
    std::vector<std::string> tail;  // the calls after the acquisition
  };
  // In AcquiredKey the second field is the key spec, and the third marks a handle the caller must
  // release. A non-CNG spec is refused, and only a caller-owned handle is released with
  // CryptReleaseContext. A CNG key kept by the platform is signed with and not freed with
  // NCryptFreeObject.
  const Case cases[] = {
      {"refused", base::Fail(denied), "acquire private key: The operation was canceled by the user.",
       {"CertFreeCertificateContext dup0"}},
      {"CryptoAPI key, caller frees", signer::AcquiredKey{FakeCertStoreOps::kKey, 3, true}, kNotCNG,
       {"CryptReleaseContext key flags=0", "CertFreeCertificateContext dup0"}},
      {"CryptoAPI key, platform keeps", signer::AcquiredKey{FakeCertStoreOps::kKey, 2, false}, kNotCNG,
       {"CertFreeCertificateContext dup0"}},
      {"CNG key, platform keeps", signer::AcquiredKey{FakeCertStoreOps::kKey, kCNG, false}, "",
       {"NCryptSignHash key pad=SHA1 in=20 out=0 flags=2", "NCryptSignHash key pad=SHA1 in=20 out=256 flags=2",
        "CertFreeCertificateContext dup0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops.entries = {{leaf}};
    ops.calls.clear();
    ops.acquire = c.acquire;
    auto result = store.Sign(kLeafThumbprint, Digest());
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), c.error);
    }
    // Everything after the acquisition call is compared, which checks both the cleanup and the
    // absence of extra calls.
    const auto acquired = std::find(ops.calls.begin(), ops.calls.end(),
                                    "CryptAcquireCertificatePrivateKey dup0 flags=0x40000");
    ASSERT_NE(acquired, ops.calls.end());
    EXPECT_EQ(std::vector<std::string>(acquired + 1, ops.calls.end()), c.tail);
    EXPECT_THAT(ops.Outstanding(), IsEmpty());
  }
  ops.calls.clear();
  ops.acquire = base::Fail(denied);
  // A refused acquisition keeps the platform's error as its cause.
  EXPECT_TRUE(base::Is(store.Sign(kLeafThumbprint, Digest()).error(), denied));
}

TEST_F(WinStoreTest, ThumbprintMustMatchByteForByte) {
  const std::string upper = "623140E00D3B19E881D99F4E40B20DD9EB20C40B";
  // An uppercase form, a leading or trailing space, and an unknown thumbprint all miss; each
  // search still ends by closing the store.
  for (const std::string& tp : {upper, " " + std::string(kLeafThumbprint), std::string(kLeafThumbprint) + " ",
                                std::string("a78927817ca0ba4cf67df1cc2418c174bbfcf635")}) {
    SCOPED_TRACE(tp);
    ops.entries = {{leaf}, {ca}};
    ops.calls.clear();
    auto result = store.Sign(tp, Digest());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().SameAs(signer::ErrNoCertificate));
    EXPECT_EQ(ops.calls.back(), "CertCloseStore flags=0");
  }
}

TEST_F(WinStoreTest, FirstOfTwoEqualCertificatesIsUsed) {
  ops.entries = {{ca}, {leaf}, {leaf}};
  ASSERT_TRUE(store.Sign(kLeafThumbprint, Digest()));
  // The first matching entry is used and enumeration stops there, so ctx2 is never fetched.
  EXPECT_NE(std::find(ops.calls.begin(), ops.calls.end(), "CertDuplicateCertificateContext ctx1 -> dup1"),
            ops.calls.end());
  EXPECT_EQ(std::find(ops.calls.begin(), ops.calls.end(), "CertEnumCertificatesInStore -> ctx2"), ops.calls.end());
}

TEST_F(WinStoreTest, DigestOfWrongLengthIsRefusedBeforeOpeningTheStore) {
  ops.entries = {{leaf}};
  for (std::size_t n : {0u, 31u, 33u}) {
    auto result = store.Sign(kLeafThumbprint, base::Bytes(n, 1));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().SameAs(signer::ErrDigestLength)) << n;
  }
  // The digest length is checked before any platform call is made.
  EXPECT_THAT(ops.calls, IsEmpty());
}

TEST(WinStore, SignsWithoutALogFunction) {
  FakeCertStoreOps ops;
  ops.entries = {{Fixture("p12/leaf.der")}};
  ops.path1.signature = base::Bytes(256, 3);
  // No SetLogf here: signing must work without a log function, and Sign and Name must be callable
  // on a const store.
  const signer::WinStore quiet(ops);
  EXPECT_TRUE(quiet.Sign(kLeafThumbprint, Digest()));
  EXPECT_EQ(quiet.Name(), "winstore");
  EXPECT_THAT(ops.Outstanding(), IsEmpty());
}

}  // namespace
