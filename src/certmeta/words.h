// The words the agent shares with the page-side package (web/build.mjs reads the same file):
// the CA-name keywords, the eligibility reasons and the key-usage bits, generated from
// data/certmeta/words.json at configure time. For certmeta's own sources only.
#pragma once

#include <array>
#include <string_view>

#include "crypto/crypto.h"

namespace certmeta {

#include "words.inc"

// The facade reads key usage into the same bit positions.
static_assert((1u << kKeyUsageBitDigitalSignature) == crypto::kKeyUsageDigitalSignature);
static_assert((1u << kKeyUsageBitNonRepudiation) == crypto::kKeyUsageNonRepudiation);
static_assert((1u << kKeyUsageBitKeyCertSign) == crypto::kKeyUsageCertSign);

}  // namespace certmeta
