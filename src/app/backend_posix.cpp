#include "app/backend.h"
#include "signer/placeholder_store.h"

namespace app {

base::Result<std::shared_ptr<signer::Store>> newBackend(std::string_view pkcs12Path, std::string_view,
                                                        const base::Logf& logf) {
  // TODO(store): the PKCS#12 file store and the PKCS#11 token store take this place once
  // they are wired in.
  std::shared_ptr<signer::Store> store =
      std::make_shared<signer::PlaceholderStore>(pkcs12Path.empty() ? "pkcs11" : "pkcs12");
  handLogf(*store, logf);
  return store;
}

}  // namespace app
