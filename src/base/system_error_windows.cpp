/*
 * Asks the system for the message text of a GetLastError code and returns it as UTF-8.
 */
#include <windows.h>

#include <string>

#include "base/format.h"
#include "base/system_error.h"
#include "base/unicode.h"

namespace base {

Error SystemError(std::uint32_t code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer, which is freed with LocalFree; n counts UTF-16 units without
  // the terminating null.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string wide;
  if (n != 0 && text != nullptr) wide.assign(reinterpret_cast<const char16_t*>(text), n);
  if (text != nullptr) LocalFree(text);
  while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r' || wide.back() == u' ')) wide.pop_back();
  if (wide.empty()) return Errorf("winapi error #%d", code);
  return Error(FromUTF16(wide));
}

}  // namespace base
