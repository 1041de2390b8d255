// Windows system error codes as error values carrying the system's message text.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace base {

// The system's message for code, without its line end ("winapi error #<code>" when the
// system has none).
Error SystemError(std::uint32_t code);

}  // namespace base
