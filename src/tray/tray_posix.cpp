// The Linux tray: the status icon over the real session bus.
#include "tray/icon.h"
#include "tray/session_bus.h"
#include "tray/status_icon.h"

namespace tray {

void Run(const base::StopContext& ctx, Options opts) {
  SessionBus bus;
  runStatusIcon(ctx, std::move(opts), bus, embeddedIcon());
}

}  // namespace tray
