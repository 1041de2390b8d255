/*
 * Builds the trust pools for chain checking. The embedded set is used if it loads; otherwise, when
 * a roots directory is given, two empty pools are used instead. The directory's PEMs are then
 * added to the roots pool.
 */
#include "app/trust_step.h"

#include <memory>

#include "host/roots.h"

namespace app {

certmeta::Trust loadTrust(std::string_view rootsDir, const base::Logf& logf) {
  return loadTrust(rootsDir, logf, certmeta::CCATrust);
}

certmeta::Trust loadTrust(std::string_view rootsDir, const base::Logf& logf,
                          const std::function<base::Result<certmeta::Trust>()>& embeddedTrust) {
  auto embedded = embeddedTrust();
  certmeta::Trust trust;
  if (embedded) {
    trust = std::move(*embedded);
  } else {
    logf("embedded CCA India trust did not load; chain verification is off: %v", embedded.error());
    if (rootsDir.empty()) return {};
    trust = {std::make_shared<crypto::CertPool>(), std::make_shared<crypto::CertPool>()};
  }
  if (!rootsDir.empty()) {
    auto added = host::LoadRoots(rootsDir, *trust.Roots);
    if (!added) logf("roots load error dir=%s err=%v", rootsDir, added.error());
    // This is logged even after a load error, with a count of 0.
    logf("roots added from %s: %d file(s)", rootsDir, added.value_or(0));
  }
  return trust;
}

}  // namespace app
