// The store backend with the real crypt32/ncrypt calls: a test PFX imported into the
// user's "MY" store is listed and reaches key acquisition, and NCryptSignHash signs with a
// key imported into the software key storage provider.
#include <windows.h>
// windows.h first: the crypto headers rely on its types.
#include <ncrypt.h>
#include <wincrypt.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "sign/sign.h"
#include "signer/winstore/winstore.h"
#include "support/test_files.h"

namespace {

constexpr const char* kLeafThumbprint = "623140e00d3b19e881d99f4e40b20dd9eb20c40b";

base::Bytes Fixture(const char* path) {
  const std::string s = testsupport::TestFile(path);
  return base::Bytes(s.begin(), s.end());
}

// Every context of the leaf certificate in "MY". Collected first and deleted afterwards:
// deleting while enumerating makes Wine's enumeration loop for ever.
void RemoveLeafFromMY() {
  const base::Bytes leaf = Fixture("p12/leaf.der");
  HCERTSTORE my = CertOpenSystemStoreW(0, L"MY");
  ASSERT_NE(my, nullptr);
  std::vector<PCCERT_CONTEXT> found;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(my, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(my, c)) {
    if (std::equal(leaf.begin(), leaf.end(), c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded)) {
      found.push_back(CertDuplicateCertificateContext(c));
    }
  }
  for (PCCERT_CONTEXT c : found) CertDeleteCertificateFromStore(c);  // releases c
  CertCloseStore(my, 0);
}

class SystemStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    RemoveLeafFromMY();
    std::string pfx = testsupport::TestFile("p12/leaf.p12");
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), reinterpret_cast<BYTE*>(pfx.data())};
    HCERTSTORE imported = PFXImportCertStore(&blob, L"fixture-only", 0);
    ASSERT_NE(imported, nullptr) << GetLastError();
    HCERTSTORE my = CertOpenSystemStoreW(0, L"MY");
    ASSERT_NE(my, nullptr);
    int added = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(imported, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(imported, c)) {
      DWORD size = 0;
      if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
      if (CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) ++added;
    }
    CertCloseStore(my, 0);
    CertCloseStore(imported, 0);
    ASSERT_EQ(added, 1);
  }
  void TearDown() override { RemoveLeafFromMY(); }
};

TEST_F(SystemStoreTest, ListsTheImportedCertificateWithItsKey) {
  auto store = signer::NewWinStore();
  EXPECT_EQ(store->Name(), "winstore");
  auto list = store->Candidates();
  ASSERT_TRUE(list) << list.error().Message();
  const base::Bytes leaf = Fixture("p12/leaf.der");
  const auto it = std::find_if(list->begin(), list->end(),
                               [&](const signer::Candidate& c) { return c.Certificate->Der() == leaf; });
  ASSERT_NE(it, list->end());
  EXPECT_TRUE(it->HasPrivateKey);
}

// Wine keeps an imported key in a CryptoAPI provider and hands out that handle even when
// only a CNG key is asked for, so signing ends in the refusal of such keys. Windows itself
// reaches the same key through its software key storage provider and signs.
TEST_F(SystemStoreTest, SignReachesKeyAcquisition) {
  std::vector<std::string> logged;
  auto store = signer::NewWinStore();
  dynamic_cast<signer::Logger&>(*store).SetLogf(base::Logf([&](std::string_view l) { logged.emplace_back(l); }));
  auto result = store->Sign(kLeafThumbprint, Fixture("p12/digest.bin"));
  if (result) {
    EXPECT_EQ(result->signature, Fixture("p12/leaf.sig"));
    EXPECT_EQ(logged.size(), 1u);
  } else {
    EXPECT_EQ(result.error().Message(),
              "certificate's key is not a CNG (NCrypt) key; a legacy CSP-only token is not supported");
    EXPECT_TRUE(logged.empty());
  }
  auto missing = store->Sign("623140E00D3B19E881D99F4E40B20DD9EB20C40B", Fixture("p12/digest.bin"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(signer::ErrNoCertificate));
}

TEST(SystemKeyStorage, NCryptSignMatchesTheOpensslTool) {
  NCRYPT_PROV_HANDLE prov = 0;
  ASSERT_EQ(NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0), 0);
  std::string blob = testsupport::TestFile("p12/leaf.rsa2blob");
  NCRYPT_KEY_HANDLE key = 0;
  const SECURITY_STATUS imported =
      NCryptImportKey(prov, 0, BCRYPT_RSAPRIVATE_BLOB, nullptr, &key, reinterpret_cast<PBYTE>(blob.data()),
                      static_cast<DWORD>(blob.size()), 0);
  ASSERT_EQ(imported, 0) << std::hex << imported;

  const signer::WinStore store(signer::SystemCertStoreOps());
  const base::Bytes digest = Fixture("p12/digest.bin");
  const base::Bytes want = Fixture("p12/leaf.sig");
  const signer::BcryptPkcs1PaddingInfo sha1{u"SHA1"};
  const auto inner = sign::InnerSHA1(digest).value();
  auto path1 = store.ncryptSign(static_cast<signer::Handle>(key), &sha1, inner);
  ASSERT_TRUE(path1) << path1.error().Message();
  EXPECT_EQ(*path1, want);

  // Windows pads and signs a ready-made DigestInfo; Wine refuses it (NTE_INVALID_PARAMETER).
  const auto info = sign::DigestInfoSHA1(digest).value();
  auto path2 = store.ncryptSign(static_cast<signer::Handle>(key), nullptr, info);
  if (path2) {
    EXPECT_EQ(*path2, want);
  } else {
    EXPECT_THAT(path2.error().Message(), testing::EndsWith("status 0x80090027"));
  }
  NCryptFreeObject(key);
  NCryptFreeObject(prov);
}

}  // namespace
