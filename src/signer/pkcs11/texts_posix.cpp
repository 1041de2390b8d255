// The token store's error and dialog texts.
#include "signer/pkcs11/texts.h"

#include "base/format.h"
#include "signer/store.h"

namespace signer::pkcs11 {

// The error carries ErrCancelled, so callers can tell a withdrawn request from a failure with
// base::Is. The text also states that nothing was signed.
base::Error withdrawnError(const std::string& label) {
  return base::Error(base::Sprintf("token %q: the request was withdrawn; nothing was signed", label), ErrCancelled);
}

// Turns a failed PIN prompt into the token's error. A withdrawn request, a cancel and a timeout
// each get their own text and sentinel. Any other failure is wrapped with %w, so base::Is still
// finds its cause.
base::Error promptError(const std::string& label, const base::Error& e, std::chrono::seconds pinTimeout) {
  if (base::Is(e, ErrPinWithdrawn)) return withdrawnError(label);
  if (base::Is(e, ErrPinCancelled)) {
    return base::Error(base::Sprintf("token %q: PIN entry was cancelled", label), ErrPinCancelled);
  }
  if (base::Is(e, ErrPinTimeout)) {
    // The count is cast to long long to match %d; a 90 s timeout reads "after 90 s".
    return base::Error(base::Sprintf("token %q: the PIN dialog timed out after %d s; nothing was sent to the token",
                                     label, static_cast<long long>(pinTimeout.count())),
                       ErrPinTimeout);
  }
  return base::Errorf("token %q: ask for the PIN: %w", label, e);
}

// An empty PIN is never sent to the token. It is reported under ErrPinCancelled, so callers treat
// it like a cancelled dialog.
base::Error emptyPinError(const std::string& label) {
  return base::Error(base::Sprintf("token %q: no PIN was entered; nothing was sent to the token", label),
                     ErrPinCancelled);
}

base::Error lockedError(const std::string& label) {
  return base::Errorf("token %q: the PIN is locked; unblock it with the token's own tool", label);
}

// The checks run in a fixed order: a locked PIN, then a cancel on the keypad, then any error that
// is not a wrong PIN (wrapped with %w), then a wrong PIN. kKey marks the failure as happening at
// the signing key's own PIN check rather than at the token login.
base::Error loginError(const std::string& label, LoginStep step, CK_RV rv, const base::Error& e, CK_FLAGS flagsAfter) {
  const bool key = step == LoginStep::kKey;
  if (rv == CKR_PIN_LOCKED) {
    if (!key) return lockedError(label);
    return base::Errorf("token %q: the PIN is locked (at the signing key's own PIN check); unblock it with the "
                        "token's own tool",
                        label);
  }
  if (rv == CKR_FUNCTION_CANCELED || rv == CKR_CANCEL) {
    return base::Error(base::Sprintf("token %q: PIN entry on the reader's keypad was cancelled%s", label,
                                     key ? " (at the signing key's own PIN check)" : ""),
                       ErrPinCancelled);
  }
  if (!isWrongPin(rv)) {
    if (!key) return base::Errorf("token %q: %w", label, e);
    return base::Errorf("token %q: the signing key's own PIN check: %w", label, e);
  }
  std::string tries;
  // flagsAfter is read after the failed attempt, and the most severe state wins. With both
  // FINAL_TRY and COUNT_LOW set, the text says one try remains. With none of the three flags set,
  // no suffix is added.
  if (flagsAfter & CKF_USER_PIN_LOCKED) {
    tries = "; the PIN is now locked";
  } else if (flagsAfter & CKF_USER_PIN_FINAL_TRY) {
    tries = "; one try remains before the PIN locks";
  } else if (flagsAfter & CKF_USER_PIN_COUNT_LOW) {
    tries = "; few tries remain before the PIN locks";
  }
  if (!key) return base::Errorf("token %q: wrong PIN%s", label, tries);
  return base::Errorf("token %q: wrong PIN for the signing key, which checks the PIN again at every signature%s",
                      label, tries);
}

namespace {

// The dialog's first paragraph: who asks, with which certificate, on which token.
std::string whoAsks(const std::string& label, const std::string& commonName, std::string_view origin) {
  // An empty origin reads "A page". A longer origin is cut to its first 200 bytes, so a long page
  // address cannot swell the dialog.
  return base::Sprintf("%s asks to sign with the certificate \"%s\" on the token \"%s\".\n\n",
                       origin.empty() ? std::string("A page") : std::string(origin.substr(0, 200)), commonName, label);
}

}  // namespace

PinRequest pinRequest(const std::string& label, const std::string& commonName, std::string_view origin,
                      CK_FLAGS flags, std::chrono::seconds timeout) {
  std::string desc = whoAsks(label, commonName, origin);
  desc += "Enter the token's PIN to allow this one signature.";
  // FINAL_TRY is tested before COUNT_LOW, so a token that sets both gets only the one-try warning.
  if (flags & CKF_USER_PIN_FINAL_TRY) {
    desc += "\n\nOnly one try remains before the PIN locks.";
  } else if (flags & CKF_USER_PIN_COUNT_LOW) {
    desc += "\n\nFew tries remain before the PIN locks.";
  }
  return PinRequest{"TAVRO DSC Signer", std::move(desc), "PIN:", timeout};
}

// On a reader with its own keypad the dialog only informs the user; the PIN is typed on the
// reader. So the prompt label is empty and messageOnly is set.
PinRequest keypadMessage(const std::string& label, const std::string& commonName, std::string_view origin,
                         LoginStep step, std::chrono::seconds timeout) {
  std::string desc = whoAsks(label, commonName, origin);
  desc += base::Sprintf("Enter the PIN for \"%s\" on the reader's keypad", label);
  // kKey means the key checks the PIN again at each signature, so the user is told to enter it
  // once more.
  desc += step == LoginStep::kKey ? " once more: this key checks it at every signature." : ".";
  PinRequest r{"TAVRO DSC Signer", std::move(desc), "", timeout};
  r.messageOnly = true;
  return r;
}

}  // namespace signer::pkcs11
