#include "app/serve.h"

#include <thread>

namespace app {

void ErrorSlot::Put(base::Error err) {
  std::lock_guard lock(mu_);
  if (!err_) err_ = std::move(err);
}

std::optional<base::Error> ErrorSlot::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(err_, std::nullopt);
}

std::optional<base::Error> serveUntilStopped(const base::StopContext& ctx, const ServingParts& parts) {
  ErrorSlot failure;
  std::thread serving([&] {
    if (auto served = parts.Serve(); !served && !base::Is(served.error(), parts.closedError)) {
      failure.Put(served.error());
    }
    // The failure is in the slot before anyone learns of the stop.
    ctx.Stop();
  });
  parts.Tray(ctx);
  parts.Shutdown(parts.shutdownLimit);
  serving.join();
  return failure.Take();
}

}  // namespace app
