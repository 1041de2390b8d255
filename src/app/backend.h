// The choice of the signing store for this platform.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "signer/store.h"

namespace app {

struct BackendInputs {
  std::string_view pkcs12Path;
  std::string_view pkcs12Password;
  std::string_view pkcs11Module;  // Linux: one PKCS#11 module instead of those registered with p11-kit
};

// The signing store, handed the log function when it takes one. Windows: the "MY" store
// (the other inputs are not used). Linux: the PKCS#12 file when a path is given, else the
// PKCS#11 tokens.
base::Result<std::shared_ptr<signer::Store>> newBackend(const BackendInputs& in, const base::Logf& logf);

// Hands logf to the store when it offers the Logger interface.
void handLogf(signer::Store& store, const base::Logf& logf);

}  // namespace app
