/*
 * Builds the Linux store: the PKCS#12 file when a path is given, else the PKCS#11 tokens.
 */
#include "app/backend.h"
#include "signer/pkcs11/pkcs11_store.h"
#include "signer/pkcs12/pkcs12_store.h"

namespace app {

base::Result<std::shared_ptr<signer::Store>> newBackend(const BackendInputs& in, const base::Logf& logf) {
  std::shared_ptr<signer::Store> store;
  if (!in.pkcs12Path.empty()) {
    auto opened = signer::OpenPKCS12Store(in.pkcs12Path, in.pkcs12Password);
    if (!opened) return base::Fail(opened.error());
    store = std::move(*opened);
  } else {
    auto opened = signer::OpenPKCS11Store({.modulePath = std::string(in.pkcs11Module), .logf = logf, .prompt = {}});
    if (!opened) return base::Fail(opened.error());
    store = std::move(*opened);
  }
  // Runs on both branches, so a PKCS#12 store that implements Logger also gets logf.
  handLogf(*store, logf);
  return store;
}

}  // namespace app
