// The signing store over PKCS#11 tokens (Linux): the modules registered with p11-kit (or one
// module named on the command line). A certificate object is a candidate; signing asks for
// the token's PIN through the desktop's PIN dialog (or, for a PIN pad, shows where to type
// it), logs in, signs and logs out again every time (sign_sequence.h). What a token held is
// remembered between requests (token_walk.h), so that a signature reads no certificate again
// from a token seen before, and a listing during a signature answers from that memory
// instead of reading the token while it is logged in (token_lock.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "signer/pinentry.h"
#include "signer/pkcs11/modules.h"
#include "signer/store.h"

namespace signer {

struct PKCS11Config {
  // One module's file to load instead of the modules registered with p11-kit; empty for those.
  std::string modulePath;
  // Where the store's own lines go (modules loaded or skipped, tokens that fail, sign paths).
  base::Logf logf;
  // The PIN dialog; empty for the system's pinentry.
  PinPrompt prompt;
  // How long a PIN dialog waits for the user.
  std::chrono::seconds pinTimeout{120};
  // How long a signature waits for its turn on a token busy with another one (whose dialog
  // may be open for up to pinTimeout), and a walk for a token another walk holds.
  std::chrono::milliseconds turnLimit{std::chrono::seconds(180)};
};

// The modules registered with p11-kit are loaded and initialised once, at the first request;
// one that cannot be loaded or initialised is logged and left out, as are trust-policy
// modules (they hold no user keys). The module named by modulePath is loaded at once, and
// the store fails only when that module cannot be loaded or initialised. The
// store's Name is "pkcs11"; it is safe to call from several threads at once, and signs on one
// token at a time.
base::Result<std::shared_ptr<Store>> OpenPKCS11Store(PKCS11Config config);

// A store over modules made by the caller (a test's scripted module), called at the first
// request; modulePath is not used.
std::shared_ptr<Store> OpenPKCS11StoreOver(std::function<std::unique_ptr<pkcs11::Modules>()> modules,
                                           PKCS11Config config);

}  // namespace signer
