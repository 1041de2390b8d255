#include <windows.h>

#include <cerrno>
#include <system_error>

#include "base/file.h"
#include "base/handle_windows.h"
#include "base/system_error.h"

namespace base {
namespace {

std::string Reason(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit) {
  // The name's type first, for the texts of a directory and of a missing file.
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec) return Fail(Error(ec.message()));
  if (st.type() == std::filesystem::file_type::directory) return Fail(Error(Reason(EISDIR)));
  if (st.type() != std::filesystem::file_type::regular) return Fail(Error("not a regular file"));

  // No security attributes: the handle is not inherited by a child process.
  const OwnedHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(SystemError(::GetLastError()));
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return Fail(Error("not a regular file"));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return Fail(SystemError(::GetLastError()));
  if (static_cast<std::uint64_t>(size.QuadPart) > limit) {
    return Fail(FileTooLarge(static_cast<std::uint64_t>(size.QuadPart), limit));
  }

  std::string data;
  data.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return Fail(SystemError(::GetLastError()));
    if (n == 0) return data;
    // The file may have grown since it was measured.
    if (n > limit - data.size()) return Fail(FileTooLarge(std::nullopt, limit));
    data.append(buf, n);
  }
}

}  // namespace base
