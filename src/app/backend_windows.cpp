#include "app/backend.h"
#include "signer/winstore.h"

namespace app {

// The Windows store backend reads the user's "MY" store; the PKCS#12 inputs are not used.
base::Result<std::shared_ptr<signer::Store>> newBackend(std::string_view, std::string_view, const base::Logf& logf) {
  std::shared_ptr<signer::Store> store = signer::NewWinStore();
  handLogf(*store, logf);
  return store;
}

}  // namespace app
