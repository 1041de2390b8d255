// The Windows tray: the logic over the real user32 and shell32 calls.
#include "tray/icon.h"
#include "tray/notify_area.h"
#include "tray/ops_windows.h"

namespace tray {

void Run(const base::StopContext& ctx, Options opts) { run(ctx, std::move(opts), windowsOps(), embeddedIcon()); }

}  // namespace tray
