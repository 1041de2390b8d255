// The signing store for a PKCS#12 file (Linux): every certificate of the file is a
// candidate, and each private key of the file signs for the certificate it belongs to.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "signer/store.h"

namespace signer {

// Reads and decrypts the file once. A file that cannot be read, a wrong password, a damaged
// file, or one without a private key (or whose keys belong to none of its certificates)
// gives an error naming the file; the password never appears in it. The store's Name is
// "pkcs12"; Sign is safe to call from several threads at once.
base::Result<std::shared_ptr<Store>> OpenPKCS12Store(std::string_view path, std::string_view password);

}  // namespace signer
