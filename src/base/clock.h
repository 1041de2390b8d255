// Instants used across the system: the clock's time points, and certificate bounds in seconds.
#pragma once

#include <chrono>
#include <functional>

namespace base {

using Instant = std::chrono::system_clock::time_point;
using Seconds = std::chrono::sys_seconds;
using Clock = std::function<Instant()>;

// An instant against a bound in whole seconds, exact to the instant. The bound is never
// converted to the clock's nanoseconds: their range (the years 1678 to 2262) is narrower than
// a certificate's dates, which run to 9999-12-31 ("no end") and back before 1678.
inline bool Before(Instant t, Seconds bound) { return std::chrono::floor<std::chrono::seconds>(t) < bound; }
inline bool After(Instant t, Seconds bound) {
  const Seconds whole = std::chrono::floor<std::chrono::seconds>(t);
  return whole > bound || (whole == bound && t != Instant(whole));
}

}  // namespace base
