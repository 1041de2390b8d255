/*
 * Signs nothing: only the digest length is checked before the no-certificate error.
 */
#include "signer/placeholder_store.h"

namespace signer {

base::Result<Signature> PlaceholderStore::Sign(std::string_view, std::span<const std::uint8_t> digest) const {
  if (digest.size() != 32) return base::Fail(ErrDigestLength);
  return base::Fail(ErrNoCertificate);
}

}  // namespace signer
