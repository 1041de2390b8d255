#include "app/backend.h"
#include "signer/pkcs12_store.h"
#include "signer/placeholder_store.h"

namespace app {

base::Result<std::shared_ptr<signer::Store>> newBackend(std::string_view pkcs12Path, std::string_view pkcs12Password,
                                                        const base::Logf& logf) {
  std::shared_ptr<signer::Store> store;
  if (!pkcs12Path.empty()) {
    auto opened = signer::OpenPKCS12Store(pkcs12Path, pkcs12Password);
    if (!opened) return base::Fail(opened.error());
    store = std::move(*opened);
  } else {
    // TODO(store): the PKCS#11 token store takes this place once it is wired in.
    store = std::make_shared<signer::PlaceholderStore>("pkcs11");
  }
  handLogf(*store, logf);
  return store;
}

}  // namespace app
