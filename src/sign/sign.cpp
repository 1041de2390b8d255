/*
 * Hashes the 32 digest bytes with SHA-1 once more, and either wraps that inner hash in a
 * DigestInfo for a signer or checks a PKCS#1 v1.5 signature against it. Both paths go through
 * InnerSHA1, so what a signer signs and what the check expects are the same bytes.
 */
#include "sign/sign.h"

#include <algorithm>

namespace sign {

base::Result<std::array<std::uint8_t, 20>> InnerSHA1(std::span<const std::uint8_t> digest) {
  return crypto::Sha1(digest);
}

base::Result<std::array<std::uint8_t, 35>> DigestInfoSHA1(std::span<const std::uint8_t> digest) {
  const auto inner = InnerSHA1(digest);
  if (!inner) return base::Fail(inner.error());
  std::array<std::uint8_t, 35> out{};
  // The 15 prefix bytes followed by the 20 hash bytes fill all 35 bytes of out.
  auto it = std::copy(kSHA1DigestInfoPrefix.begin(), kSHA1DigestInfoPrefix.end(), out.begin());
  std::copy(inner->begin(), inner->end(), it);
  return out;
}

base::Status VerifyICEGATE(const crypto::RsaPublicKey& publicKey, std::span<const std::uint8_t> digest,
                           std::span<const std::uint8_t> signature) {
  const auto inner = InnerSHA1(digest);
  if (!inner) return base::Fail(inner.error());
  return crypto::VerifyPKCS1v15SHA1(publicKey, *inner, signature);
}

}  // namespace sign
