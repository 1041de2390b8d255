/*
 * Decides whether a described certificate may sign; checks run in a fixed order and the first
 * failure gives the one reason returned.
 */
#include "certmeta/policy.h"

#include "certmeta/words.h"

namespace certmeta {

Policy::Verdict Policy::Eligible(const CertInfo& info) const {
  if (!info.HasPrivateKey) return {false, std::string(kReasonNoPrivateKey)};
  if (!info.InDate) return {false, std::string(kReasonNotInDate)};
  if (!info.DigitalSignature) return {false, std::string(kReasonNoDigitalSignature)};
  if (info.IsCA) return {false, std::string(kReasonIsCA)};
  if (RequireChainVerified) {
    if (!info.ChainVerified) return {false, std::string(kReasonNoChain)};
  } else if (!info.ChainVerified && !info.LooksLikeIndianCA) {
    return {false, std::string(kReasonNotIndian)};
  }
  return {true, ""};
}

}  // namespace certmeta
