// The sign-in check on Windows: the shared logic over the real system calls.
#include "autostart/autostart.h"
#include "autostart/detect.h"
#include "autostart/system_ops_windows.h"

namespace autostart {

State Check() {
  WindowsSystemOps ops;
  return Check(ops);
}

State Ensure(const base::Logf& logf) {
  WindowsSystemOps ops;
  return Ensure(ops, logf);
}

}  // namespace autostart
