// POST /sign: not available in this build yet.
#include "httpapi/server.h"

namespace httpapi {

void handleSign(const Server& s, const Request& r, Response& w) {
  if (!requireSigningRequest(s, r, w)) return;
  writeError(w, 501, "signing is not available yet");
}

}  // namespace httpapi
