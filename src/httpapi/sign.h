// The pieces of POST /sign below the handler: the digest decoding and the self-check of a
// signature against its certificate. handleSign itself is declared with the other routes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace httpapi {

// The error of a bad digest; its text is the message unchanged.
base::Error errBadDigest(std::string_view msg);
// The self-check's answer for a certificate whose key is not RSA: a fault of the store's
// certificate, not of the digest the page sent.
inline const base::Error ErrCertificateNotRsa{"signing certificate is not RSA"};

// 64 hexadecimal digits (either case), or standard Base64 with or without padding (line
// ends skipped), that give 32 bytes; white space around is trimmed.
base::Result<std::array<std::uint8_t, 32>> decodeDigest(std::string_view text);

// Parses the certificate and checks the signature over the digest with its RSA key.
base::Status verifySignature(std::span<const std::uint8_t> certificate, std::span<const std::uint8_t> digest,
                             std::span<const std::uint8_t> signature);

}  // namespace httpapi
