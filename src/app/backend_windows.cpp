#include "app/backend.h"
#include "signer/winstore/winstore.h"

namespace app {

// The Windows store backend reads the user's "MY" store; the PKCS#12 and PKCS#11 inputs are not used.
base::Result<std::shared_ptr<signer::Store>> newBackend(const BackendInputs&, const base::Logf& logf) {
  std::shared_ptr<signer::Store> store = signer::NewWinStore();
  handLogf(*store, logf);
  return store;
}

}  // namespace app
