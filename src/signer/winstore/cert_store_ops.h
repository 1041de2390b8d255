// The certificate-store and key-storage calls the Windows store backend makes (crypt32 and
// ncrypt), as an interface with portable handles, so that the backend's logic runs against
// a fake on any platform. Names and arguments mirror the Win32 functions they stand for.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace signer {

// HCERTSTORE, PCCERT_CONTEXT or a key handle; 0 is the null handle.
using Handle = std::uintptr_t;

// Mirror of BCRYPT_PKCS1_PADDING_INFO.
struct BcryptPkcs1PaddingInfo {
  const char16_t* PszAlgId;  // NUL-terminated algorithm name
};

inline constexpr std::uint32_t kCertKeyProvInfoPropID = 2;                // CERT_KEY_PROV_INFO_PROP_ID
inline constexpr std::uint32_t kCryptAcquireOnlyNCryptKeyFlag = 0x40000;  // CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG
inline constexpr std::uint32_t kCertNCryptKeySpec = 0xFFFFFFFF;           // CERT_NCRYPT_KEY_SPEC
inline constexpr std::uint32_t kBCryptPadPKCS1 = 2;                       // BCRYPT_PAD_PKCS1

// The out-parameters of CryptAcquireCertificatePrivateKey.
struct AcquiredKey {
  Handle Key = 0;               // an NCRYPT_KEY_HANDLE, or an HCRYPTPROV for a CryptoAPI key
  std::uint32_t KeySpec = 0;    // kCertNCryptKeySpec for a CNG key
  bool CallerFreeProv = false;  // the caller must release Key
};

class CertStoreOps {
 public:
  virtual ~CertStoreOps() = default;

  // No provider; name is NUL-terminated. The store handle, or the system's error.
  virtual base::Result<Handle> CertOpenSystemStoreW(const char16_t* name) = 0;
  // The next context after previous (0 for the first); 0 at the end or on failure. Passing
  // a context back as previous releases it.
  virtual Handle CertEnumCertificatesInStore(Handle store, Handle previous) = 0;
  virtual void CertCloseStore(Handle store, std::uint32_t flags) = 0;
  // The context's encoded certificate (pbCertEncoded, cbCertEncoded), valid while the context is.
  virtual std::span<const std::uint8_t> EncodedCertificate(Handle context) = 0;
  // With data null, only *size is written: the size the property's data would take.
  virtual bool CertGetCertificateContextProperty(Handle context, std::uint32_t propId, void* data,
                                                 std::uint32_t* size) = 0;
  virtual Handle CertDuplicateCertificateContext(Handle context) = 0;
  virtual void CertFreeCertificateContext(Handle context) = 0;
  virtual base::Result<AcquiredKey> CryptAcquireCertificatePrivateKey(Handle context, std::uint32_t flags,
                                                                      void* parameters) = 0;
  // The SECURITY_STATUS as an unsigned 32-bit value, 0 for success. With output null and
  // outputSize 0 it only writes the size the signature needs.
  virtual std::uint32_t NCryptSignHash(Handle key, const BcryptPkcs1PaddingInfo* padding,
                                       std::span<const std::uint8_t> input, std::uint8_t* output,
                                       std::uint32_t outputSize, std::uint32_t* resultSize, std::uint32_t flags) = 0;
  virtual void NCryptFreeObject(Handle key) = 0;
  // Releases a CryptoAPI provider handle: the release for a key that is not a CNG key.
  virtual void CryptReleaseContext(Handle provider, std::uint32_t flags) = 0;
};

}  // namespace signer
