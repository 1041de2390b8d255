// Instants used across the system: the clock's time points, and certificate bounds in seconds.
#pragma once

#include <chrono>
#include <functional>

namespace base {

using Instant = std::chrono::system_clock::time_point;
using Seconds = std::chrono::sys_seconds;
using Clock = std::function<Instant()>;

}  // namespace base
