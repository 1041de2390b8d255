// A scripted stand-in for the crypt32/ncrypt calls of the Windows store backend. It plays
// the entries and answers a test sets, records every call in order, and tracks each store
// handle, certificate reference and key handle so a test can see that all were released.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "signer/winstore/cert_store_ops.h"

namespace testsupport {

class FakeCertStoreOps final : public signer::CertStoreOps {
 public:
  struct Entry {
    base::Bytes der;
    // The size CERT_KEY_PROV_INFO_PROP_ID reports; nullopt makes the query fail.
    std::optional<std::uint32_t> provInfoSize = 88;
  };
  // What NCryptSignHash answers, for the calls with padding information (path 1) or without (path 2).
  struct SignAnswer {
    std::uint32_t sizeStatus = 0;
    std::uint32_t size = 256;
    std::uint32_t signStatus = 0;
    base::Bytes signature;
  };

  static constexpr signer::Handle kStore = 0x5000;
  static constexpr signer::Handle kKey = 0x7000;

  // The script.
  std::vector<Entry> entries;
  std::optional<base::Error> openError;
  std::size_t enumFailsAfter = SIZE_MAX;  // the enumeration answers null after this many contexts
  base::Result<signer::AcquiredKey> acquire = signer::AcquiredKey{kKey, signer::kCertNCryptKeySpec, true};
  SignAnswer path1, path2;

  // What happened: "CertOpenSystemStoreW MY", "CertEnumCertificatesInStore -> ctx0", "CertFreeCertificateContext dup0", ...
  std::vector<std::string> calls;
  struct SignCall {
    std::string algId;  // empty when no padding information was passed
    base::Bytes input;
    bool sizing;
  };
  std::vector<SignCall> signCalls;

  // Every store handle, certificate reference and key handle not released yet.
  std::vector<std::string> Outstanding() const;
  std::string HandleName(signer::Handle h) const;

  base::Result<signer::Handle> CertOpenSystemStoreW(const char16_t* name) override;
  signer::Handle CertEnumCertificatesInStore(signer::Handle store, signer::Handle previous) override;
  void CertCloseStore(signer::Handle store, std::uint32_t flags) override;
  std::span<const std::uint8_t> EncodedCertificate(signer::Handle context) override;
  bool CertGetCertificateContextProperty(signer::Handle context, std::uint32_t propId, void* data,
                                         std::uint32_t* size) override;
  signer::Handle CertDuplicateCertificateContext(signer::Handle context) override;
  void CertFreeCertificateContext(signer::Handle context) override;
  base::Result<signer::AcquiredKey> CryptAcquireCertificatePrivateKey(signer::Handle context, std::uint32_t flags,
                                                                      void* parameters) override;
  std::uint32_t NCryptSignHash(signer::Handle key, const signer::BcryptPkcs1PaddingInfo* padding,
                               std::span<const std::uint8_t> input, std::uint8_t* output, std::uint32_t outputSize,
                               std::uint32_t* resultSize, std::uint32_t flags) override;
  void NCryptFreeObject(signer::Handle key) override;
  void CryptReleaseContext(signer::Handle provider, std::uint32_t flags) override;

 private:
  std::size_t EntryOf(signer::Handle context) const;
  void Release(signer::Handle context);

  bool storeOpen_ = false;
  std::size_t enumerated_ = 0;  // contexts handed out by the enumeration so far
  std::set<signer::Handle> liveRefs_;
  bool keyLive_ = false;
};

}  // namespace testsupport
