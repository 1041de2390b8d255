/*
 * Opens a log file for appending as a stdio stream and refuses anything but a regular file.
 * Non-blocking mode is used only for the open and the type check, and is cleared before fdopen.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/logging.h"
#include "base/format.h"

namespace app {

base::Result<std::FILE*> openAppendOnly(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO with no reader fails (ENXIO) instead of holding the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ENXIO) return base::Fail(ErrLogNotRegular);
    return base::Fail(base::Error(std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(ErrLogNotRegular);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // If F_GETFL fails, the descriptor is left non-blocking.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    // errno is saved first because close may change it.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Error(std::strerror(err)));
  }
  return f;
}

}  // namespace app
