// Until the Windows detection lands, the state is "unknown" there.
#include "autostart/autostart.h"

namespace autostart {

State Check() { return State{.Configured = false, .Method = kMethodUnknown, .Disabled = false, .Repaired = false, .Detail = {}}; }

State Ensure(const base::Logf&) { return Check(); }

}  // namespace autostart
