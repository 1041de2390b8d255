// Windows side of certificates and pools (crypt32): each certificate is also a certificate
// context, each pool a memory store; chains are built by a chain engine whose exclusive
// root store is the roots pool, made on the first verification and kept in the pool.
#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <memory>
#include <mutex>

#include "crypto/backend.h"
#include "crypto/crypto.h"

namespace crypto {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct ContextFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
struct StoreClose {
  void operator()(void* s) const { CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { CertFreeCertificateChain(c); }
};
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextFree>;
using StorePtr = std::unique_ptr<void, StoreClose>;
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

class CngCert final : public BackendCert {
 public:
  explicit CngCert(PCCERT_CONTEXT c) : context_(c) {}
  PCCERT_CONTEXT get() const { return context_.get(); }

 private:
  ContextPtr context_;
};

// An instant as a FILETIME: 100-nanosecond steps since 1601-01-01 UTC.
FILETIME ToFileTime(base::Instant t) {
  constexpr long long kEpochDiff = 11644473600LL;  // seconds from 1601 to 1970
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(
                         t.time_since_epoch()).count() + kEpochDiff * 10000000LL;
  const auto u = static_cast<unsigned long long>(ticks);
  return FILETIME{static_cast<DWORD>(u & 0xffffffffu), static_cast<DWORD>(u >> 32)};
}

}  // namespace

class CertPool::BackendPool {
 public:
  BackendPool() : store_(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr)) {}
  ~BackendPool() { ResetEngine(); }

  HCERTSTORE Store() const { return static_cast<HCERTSTORE>(store_.get()); }

  // The chain engine that trusts exactly this pool's certificates; made once.
  HCERTCHAINENGINE Engine() const {
    std::lock_guard lock(mu_);
    if (engine_ == nullptr && Store() != nullptr) {
      CERT_CHAIN_ENGINE_CONFIG config{};
      // Wine refuses the full Windows 8 size (E_INVALIDARG); the Windows 7 size, which
      // ends after hExclusiveTrustedPeople, carries hExclusiveRoot and works on both.
      config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
      config.hExclusiveRoot = Store();
      config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
      HCERTCHAINENGINE engine = nullptr;
      if (CertCreateCertificateChainEngine(&config, &engine)) engine_ = engine;
    }
    return engine_;
  }

  // A new certificate invalidates an engine built before it.
  void ResetEngine() {
    std::lock_guard lock(mu_);
    if (engine_ != nullptr) CertFreeCertificateChainEngine(engine_);
    engine_ = nullptr;
  }

 private:
  StorePtr store_;
  mutable std::mutex mu_;
  mutable HCERTCHAINENGINE engine_ = nullptr;
};

CertPool::CertPool() : backend_(std::make_unique<BackendPool>()) {}
CertPool::~CertPool() = default;

namespace backend {

base::Result<std::unique_ptr<BackendCert>> ParseCert(std::span<const std::uint8_t> der) {
  PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
  if (c == nullptr) return base::Fail("the certificate is refused by CertCreateCertificateContext");
  return std::make_unique<CngCert>(c);
}

void PoolAdd(CertPool::BackendPool& pool, const Certificate& cert) {
  const auto* own = dynamic_cast<const CngCert*>(cert.Backend());
  if (own == nullptr || pool.Store() == nullptr) return;
  pool.ResetEngine();
  CertAddCertificateContextToStore(pool.Store(), own->get(), CERT_STORE_ADD_USE_EXISTING, nullptr);
}

}  // namespace backend

bool VerifyChain(const Certificate& cert, base::Instant now, const CertPool& roots, const CertPool* intermediates) {
  const auto* leaf = dynamic_cast<const CngCert*>(cert.Backend());
  if (leaf == nullptr) return false;
  HCERTCHAINENGINE engine = roots.Backend().Engine();
  if (engine == nullptr) return false;

  FILETIME when = ToFileTime(now);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;  // no identifiers: any usage is accepted
  HCERTSTORE extra = intermediates != nullptr ? intermediates->Backend().Store() : nullptr;
  PCCERT_CHAIN_CONTEXT raw = nullptr;
  // No revocation flags: revocation is not checked; no network: URL retrieval from the cache only.
  const DWORD flags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AIA;
  if (!CertGetCertificateChain(engine, leaf->get(), &when, extra, &para, flags, nullptr, &raw)) return false;
  ChainPtr chain(raw);
  // Read the status ourselves: Wine's CertVerifyCertificateChainPolicy passes partial chains.
  return chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
}

}  // namespace crypto
