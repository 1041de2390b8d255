// UTF-8 text as the UTF-16 wide strings the Windows API takes, and back (wchar_t is a UTF-16
// code unit there); invalid input characters become U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "base/unicode.h"

namespace base {

inline std::wstring Wide(std::string_view text) {
  const std::u16string units = ToUTF16(text);
  return std::wstring(units.begin(), units.end());
}

inline std::string Narrow(std::wstring_view text) {
  return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace base
