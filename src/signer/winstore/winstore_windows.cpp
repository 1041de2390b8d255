// The real crypt32/ncrypt calls behind WinStore.
#include <windows.h>
// windows.h first: the crypto headers rely on its types.
#include <ncrypt.h>
#include <wincrypt.h>

#include <string>

#include "base/error.h"
#include "base/system_error.h"
#include "signer/winstore/winstore.h"

namespace signer {
namespace {

using base::SystemError;

// Handle is uintptr_t, so a context or store pointer round-trips through it unchanged.
PCCERT_CONTEXT Ctx(Handle h) { return reinterpret_cast<PCCERT_CONTEXT>(h); }
Handle H(const void* p) { return reinterpret_cast<Handle>(p); }

class WindowsCertStoreOps final : public CertStoreOps {
 public:
  base::Result<Handle> CertOpenSystemStoreW(const char16_t* name) override {
    // No provider is passed. char16_t and wchar_t are both 16-bit UTF-16 units on Windows, so the
    // name is reinterpreted without conversion.
    HCERTSTORE store = ::CertOpenSystemStoreW(0, reinterpret_cast<LPCWSTR>(name));
    // GetLastError is read right after the failing call, before anything else can overwrite it.
    if (store == nullptr) return base::Fail(SystemError(GetLastError()));
    return H(store);
  }
  Handle CertEnumCertificatesInStore(Handle store, Handle previous) override {
    return H(::CertEnumCertificatesInStore(reinterpret_cast<HCERTSTORE>(store), Ctx(previous)));
  }
  void CertCloseStore(Handle store, std::uint32_t flags) override {
    ::CertCloseStore(reinterpret_cast<HCERTSTORE>(store), flags);
  }
  std::span<const std::uint8_t> EncodedCertificate(Handle context) override {
    const PCCERT_CONTEXT c = Ctx(context);
    return {c->pbCertEncoded, c->cbCertEncoded};
  }
  bool CertGetCertificateContextProperty(Handle context, std::uint32_t propId, void* data,
                                         std::uint32_t* size) override {
    // The caller's size goes in and the platform's size comes back even when the call fails, so a
    // too-small buffer still reports the size it needs.
    DWORD n = *size;
    const BOOL ok = ::CertGetCertificateContextProperty(Ctx(context), propId, data, &n);
    *size = n;
    return ok != FALSE;
  }
  Handle CertDuplicateCertificateContext(Handle context) override {
    return H(::CertDuplicateCertificateContext(Ctx(context)));
  }
  void CertFreeCertificateContext(Handle context) override { ::CertFreeCertificateContext(Ctx(context)); }
  base::Result<AcquiredKey> CryptAcquireCertificatePrivateKey(Handle context, std::uint32_t flags,
                                                              void* parameters) override {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    // The outputs are used only after success; on failure only the system error comes back.
    if (!::CryptAcquireCertificatePrivateKey(Ctx(context), flags, parameters, &key, &keySpec, &callerFree)) {
      return base::Fail(SystemError(GetLastError()));
    }
    // HCRYPTPROV_OR_NCRYPT_KEY_HANDLE is pointer-sized, so it fits Handle; the returned keySpec
    // tells which kind of handle it is.
    return AcquiredKey{static_cast<Handle>(key), static_cast<std::uint32_t>(keySpec), callerFree != FALSE};
  }
  std::uint32_t NCryptSignHash(Handle key, const BcryptPkcs1PaddingInfo* padding, std::span<const std::uint8_t> input,
                               std::uint8_t* output, std::uint32_t outputSize, std::uint32_t* resultSize,
                               std::uint32_t flags) override {
    // A null padding argument reaches NCryptSignHash as a null pointer, not as a struct with a
    // null name.
    BCRYPT_PKCS1_PADDING_INFO info{};
    if (padding != nullptr) info.pszAlgId = reinterpret_cast<LPCWSTR>(padding->PszAlgId);
    DWORD n = 0;
    const SECURITY_STATUS status =
        ::NCryptSignHash(static_cast<NCRYPT_KEY_HANDLE>(key), padding != nullptr ? &info : nullptr,
                         const_cast<PBYTE>(input.data()), static_cast<DWORD>(input.size()), output, outputSize, &n, flags);
    *resultSize = n;
    // The signed SECURITY_STATUS is reinterpreted as unsigned. 0 still means success, and the bit
    // pattern of any other value is kept for the hex message.
    return static_cast<std::uint32_t>(status);
  }
  void NCryptFreeObject(Handle key) override { ::NCryptFreeObject(static_cast<NCRYPT_HANDLE>(key)); }
  void CryptReleaseContext(Handle provider, std::uint32_t flags) override {
    ::CryptReleaseContext(static_cast<HCRYPTPROV>(provider), flags);
  }
};

}  // namespace

CertStoreOps& SystemCertStoreOps() {
  // A function-local static: built once on the first call, with thread-safe initialisation, and
  // shared by every store.
  static WindowsCertStoreOps ops;
  return ops;
}

// Relies on the constructor's default store name.
std::shared_ptr<Store> NewWinStore() { return std::make_shared<WinStore>(SystemCertStoreOps()); }

}  // namespace signer
