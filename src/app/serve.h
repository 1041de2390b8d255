// The serving phase of run mode: HTTP served on a thread of its own while the tray holds
// the calling thread, then the graceful shutdown, with a serving failure carried back.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/stop.h"

namespace app {

struct ServingParts {
  // Serves until shut down (then returns closedError) or until serving fails.
  std::function<base::Status()> Serve;
  // Stops serving, letting requests in progress finish within the limit.
  std::function<void(std::chrono::milliseconds limit)> Shutdown;
  // Occupies the calling thread until ctx is stopped (or ends by itself).
  std::function<void(const base::StopContext& ctx)> Tray;
  // The error by which Serve reports a shutdown; not a failure.
  base::Error closedError;
  std::chrono::milliseconds shutdownLimit;
};

// Starts Serve on a new thread (its failure is queued, then ctx is stopped), runs Tray on
// this thread, and when Tray returns shuts the service down and waits for the serving
// thread. Returns the queued serving failure, if any.
std::optional<base::Error> serveUntilStopped(const base::StopContext& ctx, const ServingParts& parts);

// Holds at most one error: the first put is kept, later ones are dropped.
class ErrorSlot {
 public:
  void Put(base::Error err);
  std::optional<base::Error> Take();

 private:
  std::mutex mu_;
  std::optional<base::Error> err_;
};

}  // namespace app
