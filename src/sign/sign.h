// The signature scheme the portals expect: RSASSA-PKCS1-v1_5 with SHA-1 applied to the 32
// digest bytes. The DigestInfo and inner hash the signers need, and the check of a result.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/crypto.h"

namespace sign {

// The DER prefix of a SHA-1 DigestInfo (RFC 8017, 9.2): AlgorithmIdentifier of
// 1.3.14.3.2.26 with NULL parameters, then the header of a 20-byte OCTET STRING.
inline constexpr std::array<std::uint8_t, 15> kSHA1DigestInfoPrefix{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                                                    0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// SHA-1 of the digest bytes; an error when hashing fails.
base::Result<std::array<std::uint8_t, 20>> InnerSHA1(std::span<const std::uint8_t> digest);

// The SHA-1 DigestInfo prefix followed by InnerSHA1(digest): 35 bytes.
base::Result<std::array<std::uint8_t, 35>> DigestInfoSHA1(std::span<const std::uint8_t> digest);

// Verifies signature as RSASSA-PKCS1-v1_5 with SHA-1 over InnerSHA1(digest). Moduli under
// 1024 bits are refused, and a failure to hash fails the verification.
base::Status VerifyICEGATE(const crypto::RsaPublicKey& publicKey, std::span<const std::uint8_t> digest,
                           std::span<const std::uint8_t> signature);

}  // namespace sign
