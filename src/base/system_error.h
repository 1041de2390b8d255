// Windows error codes as error values carrying the system's own message.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace base {

// The system's message for a Windows error code (without its line end), or "winapi error #N".
Error SystemError(std::uint32_t code);

}  // namespace base
