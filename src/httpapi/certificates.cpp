// POST /certificates: every certificate of the signing store, sorted by the eligibility
// policy into those that may sign and those that may not (with the reason).
#include <string>
#include <vector>

#include "base/format.h"
#include "httpapi/server.h"

namespace httpapi {

// Writes nothing further when requireSigningRequest gives no origin; w is left as that call set
// it.
void handleCertificates(const Server& s, const http::Request& r, http::Response& w) {
  const auto origin = requireSigningRequest(s, r, w);
  if (!origin) return;
  const Config& cfg = s.cfg();

  const base::Instant now = cfg.Now();
  const auto infos =
      signer::Describe(*cfg.Store, now, cfg.Trust.Roots.get(), cfg.Trust.Intermediates.get(), r.cancel);
  if (!infos) {
    // A store read stopped through r.cancel answers 503 with kWithdrawn; any other failure answers
    // 500.
    if (base::Is(infos.error(), signer::ErrCancelled)) {
      writeError(w, 503, kWithdrawn);
      return;
    }
    writeError(w, 500, "could not read the certificate store");
    return;
  }

  struct Rejected {
    const certmeta::CertInfo* info;
    std::string reason;
  };
  std::vector<const certmeta::CertInfo*> eligible;
  // Both lists hold pointers into *infos, which lives to the end of the function; at most every
  // certificate is eligible.
  eligible.reserve(infos->size());
  std::vector<Rejected> rejected;
  for (const certmeta::CertInfo& info : *infos) {
    auto verdict = cfg.Policy.Eligible(info);
    if (verdict.eligible) {
      eligible.push_back(&info);
    } else if (info.HasPrivateKey) {
      rejected.push_back({&info, std::move(verdict.reason)});
    }
  }

  // count is the number of eligible certificates, not of all certificates read.
  cfg.Logf("certificates origin=%s count=%d rejected=%d", base::EscapeControls(*origin), eligible.size(),
           rejected.size());

  base::JsonWriter json;
  json.BeginObject().Key("certificates").BeginArray();
  for (const certmeta::CertInfo* info : eligible) {
    json.BeginObject();
    certmeta::WriteMembers(json, *info);
    json.EndObject();
  }
  json.EndArray().Key("rejected").BeginArray();
  for (const Rejected& rej : rejected) {
    json.BeginObject();
    certmeta::WriteMembers(json, *rej.info);
    // Each rejected entry carries the same members as an eligible one, plus the policy's reason.
    json.Member("reason", rej.reason).EndObject();
  }
  json.EndArray().EndObject();
  writeJSON(w, 200, json);
}

}  // namespace httpapi
