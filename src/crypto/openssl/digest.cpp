// OpenSSL 3 side of hashing and RSA PKCS#1 v1.5 verification.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#include "base/format.h"
#include "crypto/backend.h"
#include "crypto/crypto.h"

namespace crypto {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Fetched once (an implicit fetch on every call costs a lookup under a lock); the
// algorithm objects are read-only and shared by all threads.
const EVP_MD* Md(const char* name, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}

template <std::size_t N>
base::Result<std::array<std::uint8_t, N>> Digest(const EVP_MD* md, const char* name, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    ERR_clear_error();
    return base::Fail(base::Sprintf("%s: hashing failed", name));
  }
  return out;
}

base::Error OpenSSLFailure(const char* step) {
  ERR_clear_error();
  return base::Error(base::Sprintf("rsa: %s failed", step));
}

}  // namespace

base::Result<std::array<std::uint8_t, 20>> Sha1(std::span<const std::uint8_t> data) {
  static const EVP_MD* const md = Md("SHA1", EVP_sha1());
  return Digest<20>(md, "sha1", data);
}

base::Result<std::array<std::uint8_t, 32>> Sha256(std::span<const std::uint8_t> data) {
  static const EVP_MD* const md = Md("SHA256", EVP_sha256());
  return Digest<32>(md, "sha256", data);
}

namespace backend {

base::Status VerifyRsaSha1(const RsaPublicKey& key, std::size_t, std::span<const std::uint8_t> sha1_hash,
                           std::span<const std::uint8_t> signature) {

  std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(key.exponent.data(), static_cast<int>(key.exponent.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return base::Fail(OpenSSLFailure("key parameters"));
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw_key = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return base::Fail(OpenSSLFailure("key import"));
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw_key);

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  static const EVP_MD* const sha1 = Md("SHA1", EVP_sha1());
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), sha1) != 1) {
    return base::Fail(OpenSSLFailure("verification set-up"));
  }
  const int rc = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), sha1_hash.data(), sha1_hash.size());
  ERR_clear_error();
  if (rc != 1) return base::Fail("rsa: verification error");
  return {};
}

}  // namespace backend

}  // namespace crypto
