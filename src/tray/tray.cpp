#include "tray/tray.h"

namespace tray {

void Run(const base::StopContext& ctx, Options) {
  // Headless: nothing to show, so wait for the stop.
  ctx.Wait();
}

}  // namespace tray
