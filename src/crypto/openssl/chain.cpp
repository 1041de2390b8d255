// OpenSSL 3 side of certificates and pools: each certificate is also held as an X509, each
// pool as an X509_STORE (when it serves as the roots) and a STACK_OF(X509) (when it serves
// as the intermediates), both made at the pool's first verification, so a verification only
// makes its X509_STORE_CTX. Nothing here reaches OpenSSL before a chain is verified: its
// provider machinery (some milliseconds and nearly 2 MB) is left to the first request that
// needs it, not paid by every start.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/backend.h"
#include "crypto/crypto.h"
#include "crypto/openssl/owned.h"

namespace crypto {
namespace {

using openssl::Owned;

void FreeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

// OpenSSL's own parse is made on first use, by a chain verification or a pool: in OpenSSL 3
// d2i_X509 decodes the public key through its provider machinery, which costs more than a
// whole RSA verification, and most certificates (those a signature is checked against)
// never need it. A certificate OpenSSL refuses then simply never verifies.
class OpenSSLCert final : public BackendCert {
 public:
  explicit OpenSSLCert(std::span<const std::uint8_t> der) : der_(der.begin(), der.end()) {}
  X509* get() const {
    std::call_once(once_, [this] {
      const unsigned char* p = der_.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der_.size()));
      if (x != nullptr && p != der_.data() + der_.size()) {
        X509_free(x);
        x = nullptr;
      }
      if (x == nullptr) ERR_clear_error();
      x509_.reset(x);
    });
    return x509_.get();
  }

 private:
  base::Bytes der_;
  mutable std::once_flag once_;
  mutable Owned<X509, X509_free> x509_;
};

}  // namespace

class CertPool::BackendPool {
 public:
  // The store and the stack, made of every certificate added so far at the first call.
  // Pools are filled before serving begins; a certificate added after the first call goes
  // straight in (under the same lock).
  X509_STORE* Store() const { return Built().store.get(); }
  STACK_OF(X509) * Stack() const { return Built().stack.get(); }

  void Add(const OpenSSLCert* cert) {
    const std::lock_guard lock(mutex_);
    if (built_) {
      Put(built_->store.get(), built_->stack.get(), cert);
    } else {
      pending_.push_back(cert);
    }
  }

 private:
  struct Material {
    Owned<X509_STORE, X509_STORE_free> store;
    Owned<STACK_OF(X509), FreeCertStack> stack;
  };

  static void Put(X509_STORE* store, STACK_OF(X509) * stack, const OpenSSLCert* cert) {
    X509* x = cert->get();
    if (x == nullptr || store == nullptr || stack == nullptr) return;
    X509_STORE_add_cert(store, x);  // takes its own reference
    X509_up_ref(x);
    if (sk_X509_push(stack, x) == 0) X509_free(x);
    ERR_clear_error();
  }

  const Material& Built() const {
    const std::lock_guard lock(mutex_);
    if (!built_) {
      built_ = std::make_unique<Material>(Material{Owned<X509_STORE, X509_STORE_free>(X509_STORE_new()),
                                                   Owned<STACK_OF(X509), FreeCertStack>(sk_X509_new_null())});
      for (const OpenSSLCert* cert : pending_) Put(built_->store.get(), built_->stack.get(), cert);
      pending_.clear();
    }
    return *built_;
  }

  mutable std::mutex mutex_;
  // Owned by the pool's certificates, which live as long as the pool.
  mutable std::vector<const OpenSSLCert*> pending_;
  mutable std::unique_ptr<Material> built_;
};

CertPool::CertPool() : backend_(std::make_unique<BackendPool>()) {}
CertPool::~CertPool() = default;

namespace backend {

base::Result<std::unique_ptr<BackendCert>> ParseCert(std::span<const std::uint8_t> der) {
  return std::make_unique<OpenSSLCert>(der);
}

void PoolAdd(CertPool::BackendPool& pool, const Certificate& cert) {
  if (const auto* own = dynamic_cast<const OpenSSLCert*>(cert.Backend())) pool.Add(own);
}

}  // namespace backend

namespace {

// Verification callback: a certificate "expired" exactly at the verification second (its end
// is that very second) is still valid.
int IncludeEndSecond(int ok, X509_STORE_CTX* ctx) {
  if (ok != 0 || X509_STORE_CTX_get_error(ctx) != X509_V_ERR_CERT_HAS_EXPIRED) return ok;
  const X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  time_t secondBefore = X509_VERIFY_PARAM_get_time(X509_STORE_CTX_get0_param(ctx)) - 1;
  if (cert == nullptr || X509_cmp_time(X509_get0_notAfter(cert), &secondBefore) <= 0) return ok;
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

}  // namespace

bool VerifyChain(const Certificate& cert, base::Instant now, const CertPool& roots, const CertPool* intermediates) {
  const auto* own = dynamic_cast<const OpenSSLCert*>(cert.Backend());
  X509* leaf = own != nullptr ? own->get() : nullptr;
  X509_STORE* anchors = roots.Backend().Store();
  if (leaf == nullptr || anchors == nullptr) return false;
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  if (!ctx) return false;
  STACK_OF(X509)* untrusted = intermediates != nullptr ? intermediates->Backend().Stack() : nullptr;
  if (X509_STORE_CTX_init(ctx.get(), anchors, leaf, untrusted) != 1) {
    ERR_clear_error();
    return false;
  }
  // No purpose and no trust setting: any extended key usage is accepted. Not strict
  // (X509_V_FLAG_X509_STRICT), and no partial chains: the chain must end at a pool root.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(second.time_since_epoch().count()));
  // OpenSSL ends a validity period before its last second; here it ends after it.
  if (now == base::Instant(second)) X509_STORE_CTX_set_verify_cb(ctx.get(), IncludeEndSecond);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace crypto
