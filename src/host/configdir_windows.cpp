/*
 * Finds and creates the Windows configuration directory. ConfigDir reads %AppData% in UTF-16,
 * growing the buffer until the value fits, and appends the program name. CreateConfigDir creates
 * each path component in turn and accepts any that already exists as a directory.
 */
#include <windows.h>

#include <string>
#include <system_error>

#include "base/format.h"
#include "base/unicode.h"
#include "host/bind.h"
#include "host/configdir.h"

namespace host {
namespace {

std::string Utf8(const std::wstring& w) { return base::FromUTF16(std::u16string(w.begin(), w.end())); }

}  // namespace

base::Result<std::filesystem::path> ConfigDir() {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(L"AppData", value.data(), static_cast<DWORD>(value.size()));
    // A success returns the length without the terminating zero, which is below the buffer size.
    // For a 300-unit value the first call gives n = 301, and the second call then returns 300.
    if (n < value.size()) {
      value.resize(n);  // 0 when the variable is absent or empty
      break;
    }
    value.resize(n);  // too small: n is the size needed, terminating zero included
  }
  if (value.empty()) return base::Fail("%AppData% is not defined");
  return std::filesystem::path(value) / kProgramName;
}

base::Status CreateConfigDir(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (!partial.has_relative_path()) continue;  // "C:\" and the like
    const std::wstring w = partial.wstring();
    if (CreateDirectoryW(w.c_str(), nullptr)) continue;
    const DWORD err = GetLastError();
    const DWORD attrs = GetFileAttributesW(w.c_str());
    // A component that already exists as a directory counts as created; anything else reports the
    // CreateDirectoryW error.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    return base::Fail(base::Sprintf("mkdir %s: %s", Utf8(w),
                                    systemErrorText(std::error_code(static_cast<int>(err), std::system_category()))));
  }
  return {};
}

}  // namespace host
