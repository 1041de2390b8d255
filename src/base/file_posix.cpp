#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd_posix.h"
#include "base/file.h"

namespace base {
namespace {

std::string Reason(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the type is checked
  // on what was opened, not on the name, so a swap in between changes nothing.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Fail(Error(Reason(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error(Reason(errno)));
  if (S_ISDIR(st.st_mode)) return Fail(Error(Reason(EISDIR)));
  if (!S_ISREG(st.st_mode)) return Fail(Error("not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return Fail(FileTooLarge(size, limit));

  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(Reason(errno)));
    }
    if (n == 0) return data;
    // The file may have grown since it was measured.
    if (static_cast<std::size_t>(n) > limit - data.size()) return Fail(FileTooLarge(std::nullopt, limit));
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace base
