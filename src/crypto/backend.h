// What each crypto backend (openssl/ on Linux, cng/ on Windows) supplies to the portable
// part of the facade. Not for use outside src/crypto.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "crypto/crypto.h"

namespace crypto::backend {

// The backend's own parse of a certificate that our reader has already accepted.
base::Result<std::unique_ptr<BackendCert>> ParseCert(std::span<const std::uint8_t> der);

// Puts a certificate that is new to the pool into the backend's store. The backend file
// also defines CertPool's constructor and destructor, where BackendPool is complete.
void PoolAdd(CertPool::BackendPool& pool, const Certificate& cert);

// RSASSA-PKCS1-v1_5 with SHA-1 over a 20-byte hash, for a key of `bits` bits (at least
// 1024) and a signature exactly as long as the modulus: the checks are made before.
base::Status VerifyRsaSha1(const RsaPublicKey& key, std::size_t bits, std::span<const std::uint8_t> sha1_hash,
                           std::span<const std::uint8_t> signature);

}  // namespace crypto::backend
