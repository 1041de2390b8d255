#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd_posix.h"
#include "base/file.h"

namespace base {
namespace {

Error Reason(int err) { return Error(std::error_code(err, std::generic_category()).message()); }

}  // namespace

Result<File> OpenRegularFile(const std::filesystem::path& path, FileUse use) {
  // Non-blocking, so that a FIFO does not hold the open until a peer comes (for writing,
  // one without a reader fails at once with ENXIO); no controlling terminal, should the
  // path lead to one.
  const int flags = (use == FileUse::kRead ? O_RDONLY : O_WRONLY | O_APPEND | O_CREAT) | O_CLOEXEC | O_NOCTTY |
                    O_NONBLOCK;
  Fd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) return Fail(errno == ENXIO ? ErrNotRegularFile : Reason(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Reason(errno));
  if (S_ISDIR(st.st_mode)) return Fail(Reason(EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegularFile);
  // A regular file's reads and writes never return EAGAIN, but the stream should not have
  // to know that.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return Fail(Reason(errno));
  std::FILE* f = ::fdopen(fd.get(), use == FileUse::kRead ? "rb" : "ab");
  if (f == nullptr) return Fail(Reason(errno));
  fd.release();  // the stream owns it now
  return File(f);
}

Result<std::uint64_t> FileSize(std::FILE* f) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return Fail(Reason(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<bool> IsFileAt(std::FILE* f, const std::filesystem::path& path) {
  struct stat open {}, named {};
  if (::fstat(::fileno(f), &open) != 0) return Fail(Reason(errno));
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Reason(errno));
  }
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace base
