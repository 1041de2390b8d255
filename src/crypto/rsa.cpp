// RSASSA-PKCS1-v1_5 verification: the size rules here, the arithmetic in the backend.
#include "base/format.h"
#include "crypto/backend.h"
#include "crypto/crypto.h"

namespace crypto {

base::Status VerifyPKCS1v15SHA1(const RsaPublicKey& key, std::span<const std::uint8_t> sha1_hash,
                                std::span<const std::uint8_t> signature) {
  // Bits is the modulus length, and a key under 1024 bits is refused before any arithmetic.
  const std::size_t bits = key.Bits();
  if (bits < 1024) return base::Fail(base::Sprintf("rsa: %d-bit modulus is under the 1024-bit minimum", bits));
  if (sha1_hash.size() != 20) return base::Fail(base::Sprintf("rsa: SHA-1 hash of %d bytes", sha1_hash.size()));
  // k is the modulus length in whole bytes, rounded up: a 2047-bit and a 2048-bit modulus both
  // give (bits+7)/8 = 256, so the signature must be exactly that long.
  const std::size_t k = (bits + 7) / 8;
  if (signature.size() != k) {
    return base::Fail(base::Sprintf("rsa: signature of %d bytes for a %d-byte modulus", signature.size(), k));
  }
  return backend::VerifyRsaSha1(key, bits, sha1_hash, signature);
}

}  // namespace crypto
