// What the token store says: the errors a signature ends with, named for the person who
// reads them on the page (wrong PIN, locked, cancelled, withdrawn), and the PIN dialog's
// texts. Every text names the token by its label.
#pragma once

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "signer/pinentry.h"

namespace signer::pkcs11 {

// The request was withdrawn (its cancel fired) before anything was signed; wraps ErrCancelled.
base::Error withdrawnError(const std::string& label);

// The PIN dialog ended without a PIN: cancelled (ErrPinCancelled), timed out (ErrPinTimeout),
// closed because the request was withdrawn (as withdrawnError) or failed.
base::Error promptError(const std::string& label, const base::Error& e, std::chrono::seconds pinTimeout);

// The dialog answered with an empty PIN: taken as a cancel (ErrPinCancelled), no try spent.
base::Error emptyPinError(const std::string& label);

// The token's PIN is locked: nothing is asked.
base::Error lockedError(const std::string& label);

// Whether a C_Login's rv says the PIN was wrong (then the tries left are worth reading).
inline bool isWrongPin(CK_RV rv) { return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE; }

// The two logins of a signature: the user's, and the one a key with CKA_ALWAYS_AUTHENTICATE
// asks for after C_SignInit (CKU_CONTEXT_SPECIFIC), with the same PIN.
enum class LoginStep { kUser, kKey };

// A C_Login that failed with rv (e its error), named for the person: wrong PIN (with the
// tries left), locked, cancelled on the reader's keypad (ErrPinCancelled), or the call's
// error; each step says which it was. flagsAfter: the token's flags read after a wrong PIN
// (0 when they could not be read).
base::Error loginError(const std::string& label, LoginStep step, CK_RV rv, const base::Error& e, CK_FLAGS flagsAfter);

// The dialog that asks for the PIN of one signature: who asks, with which certificate, on
// which token, and how many tries are left.
PinRequest pinRequest(const std::string& label, const std::string& commonName, std::string_view origin,
                      CK_FLAGS flags, std::chrono::seconds timeout);

// The dialog's message-only form while a login waits on the reader's keypad: who asks, with
// which certificate, and that the PIN is typed on the reader (once more for the key's own
// login).
PinRequest keypadMessage(const std::string& label, const std::string& commonName, std::string_view origin,
                         LoginStep step, std::chrono::seconds timeout);

}  // namespace signer::pkcs11
