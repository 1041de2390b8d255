// The operating system's error codes as error values carrying the system's own message:
// GetLastError values on Windows, errno values elsewhere.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace base {

// The system's message for an error code (without its line end); on Windows "winapi error
// #N" for a code the system has no message for.
Error SystemError(std::uint32_t code);

}  // namespace base
