#include "app/backend.h"
#include "signer/placeholder_store.h"

namespace app {

base::Result<std::shared_ptr<signer::Store>> newBackend(std::string_view, std::string_view, const base::Logf& logf) {
  // TODO(store): the certificate store over "MY" takes this place once it is wired in.
  std::shared_ptr<signer::Store> store = std::make_shared<signer::PlaceholderStore>("winstore");
  handLogf(*store, logf);
  return store;
}

}  // namespace app
