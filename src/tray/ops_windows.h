// The tray's operations table over the real user32, shell32 and kernel32 calls.
#pragma once

#include "tray/ops.h"

namespace tray {

// One table for the process; its window procedure hands every message to wndProc.
Ops& windowsOps();

}  // namespace tray
