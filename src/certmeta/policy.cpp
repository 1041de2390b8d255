#include "certmeta/policy.h"

namespace certmeta {

Policy::Verdict Policy::Eligible(const CertInfo& info) const {
  if (!info.HasPrivateKey) return {false, "no private key is available for this certificate"};
  if (!info.InDate) return {false, "this certificate is expired or not yet valid"};
  if (!info.DigitalSignature) {
    return {false, "this certificate cannot be used for signing (no digitalSignature key usage)"};
  }
  if (info.IsCA) return {false, "this is a Certifying Authority certificate, not a Digital Signature Certificate"};
  if (RequireChainVerified) {
    if (!info.ChainVerified) return {false, "this certificate does not chain to a recognised CCA-India root"};
  } else if (!info.ChainVerified && !info.LooksLikeIndianCA) {
    return {false, "this does not look like a CCA-India Digital Signature Certificate"};
  }
  return {true, ""};
}

}  // namespace certmeta
