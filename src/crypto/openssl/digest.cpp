// OpenSSL 3 side of hashing and RSA PKCS#1 v1.5 verification.
//
// The one-shot digests call OpenSSL's SHA-1 and SHA-256 routines directly rather than
// through an EVP fetch: a fetch starts the provider machinery (a millisecond or more and
// nearly 2 MB), which the root pin check at start-up would otherwise pay before the first
// request. The direct routines are deprecated in OpenSSL 3 but kept through its 3.x
// releases; they are the same code the default provider runs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>

#include "base/format.h"
#include "crypto/backend.h"
#include "crypto/crypto.h"
#include "crypto/openssl/owned.h"

namespace crypto {
namespace {

using openssl::Owned;

// Fetched once (an implicit fetch on every call costs a lookup under a lock); the
// algorithm objects are read-only and shared by all threads.
const EVP_MD* Md(const char* name, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}

base::Error OpenSSLFailure(const char* step) {
  ERR_clear_error();
  return base::Error(base::Sprintf("rsa: %s failed", step));
}

}  // namespace

base::Result<std::array<std::uint8_t, 20>> Sha1(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  SHA_CTX ctx;
  if (SHA1_Init(&ctx) != 1 || SHA1_Update(&ctx, data.data(), data.size()) != 1 || SHA1_Final(out.data(), &ctx) != 1) {
    return base::Fail("sha1: hashing failed");
  }
  return out;
}

base::Result<std::array<std::uint8_t, 32>> Sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, data.data(), data.size()) != 1 ||
      SHA256_Final(out.data(), &ctx) != 1) {
    return base::Fail("sha256: hashing failed");
  }
  return out;
}

namespace backend {

base::Status VerifyRsaSha1(const RsaPublicKey& key, std::size_t, std::span<const std::uint8_t> sha1_hash,
                           std::span<const std::uint8_t> signature) {

  Owned<BIGNUM, BN_free> n(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
  Owned<BIGNUM, BN_free> e(BN_bin2bn(key.exponent.data(), static_cast<int>(key.exponent.size()), nullptr));
  Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return base::Fail(OpenSSLFailure("key parameters"));
  }
  Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw_key = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return base::Fail(OpenSSLFailure("key import"));
  }
  Owned<EVP_PKEY, EVP_PKEY_free> pkey(raw_key);

  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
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
