// Away from Windows there is no notification area to use: the tray is headless.
#include "tray/tray.h"

namespace tray {

void Run(const base::StopContext& ctx, Options) { ctx.Wait(); }

}  // namespace tray
