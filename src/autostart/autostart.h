// Finding out whether this copy will be started again at the next sign-in, and putting a
// missing entry back.
#pragma once

#include "autostart/state.h"
#include "base/log.h"

namespace autostart {

// Looks only: writes nothing and logs nothing.
State Check();
// Looks, repairs where it may, and logs what it found and did through logf.
State Ensure(const base::Logf& logf);

}  // namespace autostart
