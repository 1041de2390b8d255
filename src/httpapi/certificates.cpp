// POST /certificates: not available in this build yet.
#include "httpapi/server.h"

namespace httpapi {

void handleCertificates(const Server& s, const Request& r, Response& w) {
  if (!requireSigningRequest(s, r, w)) return;
  writeError(w, 501, "listing certificates is not available yet");
}

}  // namespace httpapi
