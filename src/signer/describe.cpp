/*
 * Turns the store's candidate certificates into CertInfo records, each described against the given
 * time and certificate pools, in the order the store returns them.
 */
#include "signer/store.h"

namespace signer {

base::Result<std::vector<certmeta::CertInfo>> Describe(const Store& store, base::Instant now,
                                                       const crypto::CertPool* roots,
                                                       const crypto::CertPool* intermediates,
                                                       std::stop_token cancel) {
  auto candidates = store.CandidatesFor(std::move(cancel));
  // A failed candidate lookup fails the whole listing, so no partial list comes back.
  if (!candidates) return base::Fail(candidates.error());
  std::vector<certmeta::CertInfo> out;
  out.reserve(candidates->size());
  for (const Candidate& c : *candidates) {
    out.push_back(certmeta::Describe(*c.Certificate, c.HasPrivateKey, now, roots, intermediates));
  }
  return out;
}

}  // namespace signer
