// The sign-in check away from Windows: no logon task or Run value exists here, so the state
// is the honest "unknown" one, without a detail that would claim more; nothing is written
// or logged.
#include "autostart/autostart.h"

namespace autostart {

State Check() { return State{.Configured = false, .Method = kMethodUnknown, .Disabled = false, .Repaired = false, .Detail = {}}; }

State Ensure(const base::Logf&) { return Check(); }

}  // namespace autostart
