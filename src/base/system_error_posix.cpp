/*
 * Turns an errno value into the standard library's generic-category message.
 */
#include <system_error>

#include "base/system_error.h"

namespace base {

Error SystemError(std::uint32_t code) {
  return Error(std::error_code(static_cast<int>(code), std::generic_category()).message());
}

}  // namespace base
