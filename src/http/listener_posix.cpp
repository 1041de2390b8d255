// The listening socket, the open-file limit, the spare descriptor and the allocator on
// POSIX systems.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/format.h"
#include "http/listener.h"

namespace http {

Listener::~Listener() {
  if (valid()) ::close(static_cast<int>(handle_));
}

int Listener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (!valid() || ::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

namespace {

// Descriptors kept back from connections: the listener, the log file, the store and its
// token modules, the PIN dialog's pipes, the standard streams.
constexpr std::size_t kReservedFiles = 128;
constexpr std::size_t kMinConnections = 16;
// Beyond this many the memory of the connections, not the descriptors, is what runs out.
constexpr std::size_t kMaxConnections = 16384;

}  // namespace

base::Status RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Fail(base::Sprintf("getrlimit: %s", std::strerror(errno)));
  if (lim.rlim_cur >= lim.rlim_max) return {};
  const rlim_t wanted = lim.rlim_max;
  lim.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Fail(
        base::Sprintf("setrlimit to %d open files: %s", static_cast<long long>(wanted), std::strerror(errno)));
  }
  return {};
}

std::size_t DefaultConnectionCap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const std::size_t files = static_cast<std::size_t>(lim.rlim_cur);
  return std::clamp(files > kReservedFiles ? files - kReservedFiles : std::size_t{0}, kMinConnections, kMaxConnections);
}

bool KeepFromChildren(std::uintptr_t handle) {
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  // Its answer (whether anything was given back) changes nothing here.
  ::malloc_trim(0);
#endif
}

SpareDescriptor::SpareDescriptor() { Retake(); }

SpareDescriptor::~SpareDescriptor() { Release(); }

bool SpareDescriptor::Release() {
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
}

bool SpareDescriptor::Retake() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

}  // namespace http
