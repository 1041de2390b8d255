// Where no sign-in entry can be read, the state is "unknown".
#include "autostart/autostart.h"

namespace autostart {

State Check() { return State{.Configured = false, .Method = kMethodUnknown, .Disabled = false, .Repaired = false, .Detail = {}}; }

State Ensure(const base::Logf&) { return Check(); }

}  // namespace autostart
