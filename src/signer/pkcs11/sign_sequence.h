// One signature on a token the store remembers, in the order that keeps the token safe: the
// token's turn, its identity checked against the memory, the PIN dialog first (nothing is
// sent to the token while the user decides), then the login, the private key found by
// CKA_ID, the signature by CKM_SHA1_RSA_PKCS or else CKM_RSA_PKCS over the DigestInfo, and
// the logout. A key with CKA_ALWAYS_AUTHENTICATE gets its own login (CKU_CONTEXT_SPECIFIC)
// after each C_SignInit with the PIN of the same dialog, or through the reader's keypad
// again; the PIN is wiped once no login needs it. A request whose cancel fires stops where
// it stands: no dialog, the dialog closed, no login, no signature.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/codec.h"
#include "base/error.h"
#include "base/log.h"
#include "signer/pinentry.h"
#include "signer/pkcs11/modules.h"
#include "signer/pkcs11/token_lock.h"
#include "signer/pkcs11/token_walk.h"

namespace signer::pkcs11 {

// The error of a remembered token that is no longer what the memory says: walk afresh.
inline const base::Error ErrStale{"the token changed since it was read"};

// What the store lends every signature.
struct SignSetup {
  const base::Logf& logf;
  const PinPrompt& prompt;
  std::chrono::seconds pinTimeout;
  std::chrono::milliseconds turnLimit;  // the longest wait for the token's turn
  TokenLock& lock;
};

struct SignRequest {
  std::span<const std::uint8_t> digest;  // 32 bytes
  std::string_view origin;               // shown in the dialog; empty: "A page"
  std::stop_token cancel;
  bool fresh = false;  // the memory was read by this request: the certificate's value is not read again
};

// The signature by cert's key, or an error: ErrStale when the token or the object is no
// longer what the memory says, an error wrapping ErrCancelled when the request was withdrawn,
// ErrTokenGone when the token went away.
base::Result<base::Bytes> signOnToken(const Module& m, const TokenState& state, const TokenCert& cert,
                                      const SignRequest& request, const SignSetup& setup);

}  // namespace signer::pkcs11
