#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "app/logging.h"
#include "base/system_error.h"

namespace app {

base::Result<std::FILE*> openAppendOnly(const std::filesystem::path& path) {
  // Append-only access makes every write land at the end of the file, even while a second
  // copy appends to it too; sharing lets that copy open it. No security attributes: the
  // handle is not inherited by child processes.
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::SystemError(::GetLastError()));
  // A pipe or a device (reached through a link) could block the writer.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return base::Fail(ErrLogNotRegular);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return base::Fail(base::Error("cannot make a descriptor for the log file"));
  }
  std::FILE* f = ::_fdopen(fd, "wb");  // never truncates: the file is already open
  if (f == nullptr) {
    ::_close(fd);  // closes the handle too
    return base::Fail(base::Error("cannot make a stream for the log file"));
  }
  return f;
}

}  // namespace app
