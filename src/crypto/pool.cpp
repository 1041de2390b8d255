// CertPool: the certificates in the order added, without duplicates; the backend keeps its
// own store beside them.
#include <algorithm>

#include "crypto/backend.h"
#include "crypto/crypto.h"

namespace crypto {

void CertPool::Add(CertPtr cert) {
  if (!cert) return;
  const bool known = std::any_of(certs_.begin(), certs_.end(), [&](const CertPtr& c) { return c->Der() == cert->Der(); });
  if (known) return;
  backend::PoolAdd(*backend_, *cert);
  certs_.push_back(std::move(cert));
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool added = false;
  while (auto decoded = DecodePEM(pem)) {
    auto& [block, rest] = *decoded;
    pem = rest;
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    auto cert = Certificate::Parse(block.bytes);
    if (!cert) continue;
    Add(std::move(*cert));
    added = true;
  }
  return added;
}

}  // namespace crypto
