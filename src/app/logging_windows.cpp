#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "app/logging.h"

namespace app {

std::FILE* openAppendOnly(const std::filesystem::path& path) {
  // Append-only access makes every write land at the end of the file, even while a second
  // copy appends to it too; sharing lets that copy open it.
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "wb");  // never truncates: the file is already open
  if (f == nullptr) ::_close(fd);       // closes the handle too
  return f;
}

}  // namespace app
