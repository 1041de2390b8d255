// The HTTP service's configuration and server object, and the one handler start-up serves:
// the CORS layer around exact routes for /health, /certificates and /sign.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "autostart/state.h"
#include "base/clock.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "certmeta/policy.h"
#include "certmeta/trust.h"
#include "http/message.h"
#include "http/server.h"
#include "signer/store.h"

namespace httpapi {

struct Config {
  std::shared_ptr<const signer::Store> Store;
  certmeta::Policy Policy;
  certmeta::Trust Trust;
  base::Clock Now;
  std::function<bool(std::string_view origin)> AllowOrigin;
  base::Logf Logf;
};

class Server {
 public:
  // Puts defaults in place of absent functions: the system clock, an origin test that
  // refuses every origin. An empty log function already logs nothing.
  static Server New(Config cfg);
  // Keeps a copy of the state; every later /health reply carries it, also through handlers
  // taken before (copies of a Server share the attached state). Safe while serving, so that
  // start-up can serve from the moment the port is bound and attach the state once settled.
  void SetAutostart(const autostart::State& state);
  // A new multiplexer with the three routes, wrapped in the CORS layer.
  http::Handler Handler() const;
  // The CORS layer around the refusals the HTTP engine makes itself (the reply is already
  // written when it is called), so that a page sees them. A body too large for /sign goes
  // to the route instead, which answers it as it answers any body it cannot read.
  http::Handler RefusalHandler() const;

  // Where the engine runs each request's handler: a listing reads the store (a token's
  // driver may take seconds) on the slow pool; a signature may wait for a token's turn or a
  // PIN dialog on the blocking pool; everything else answers at once on the I/O thread.
  static http::Runs Placement(const http::Request& r);

  const Config& cfg() const { return cfg_; }
  // The attached state, or nullopt before SetAutostart.
  std::optional<autostart::State> autostart() const;

 private:
  struct AttachedState {
    std::mutex mu;
    std::optional<autostart::State> state;
  };
  Config cfg_;
  std::shared_ptr<AttachedState> autostart_ = std::make_shared<AttachedState>();
};

// The answer (503) to a request withdrawn at any moment: its client left or the agent is
// stopping, whatever the request was waiting for.
inline constexpr std::string_view kWithdrawn = "the request was withdrawn";

// One complete JSON reply: Content-Type application/json, the status, the compact text and
// one line feed.
void writeJSON(http::Response& w, int status, const base::JsonWriter& value);
// writeJSON with {"error": message}.
void writeError(http::Response& w, int status, std::string_view message);
// The gate of the two signing routes: returns the origin when the request may go on (a
// signing store is then present); otherwise the refusal has been written and nullopt comes back.
std::optional<std::string> requireSigningRequest(const Server& s, const http::Request& r, http::Response& w);

void handleHealth(const Server& s, const http::Request& r, http::Response& w);
void handleCertificates(const Server& s, const http::Request& r, http::Response& w);
void handleSign(const Server& s, const http::Request& r, http::Response& w);

}  // namespace httpapi
