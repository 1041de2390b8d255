// The listening socket and the open-file limit on POSIX systems.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "http/server.h"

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
// token modules, the standard streams.
constexpr std::size_t kReservedFiles = 128;
constexpr std::size_t kMinConnections = 16;
// Beyond this many the memory of the connections, not the descriptors, is what runs out.
constexpr std::size_t kMaxConnections = 16384;

}  // namespace

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);  // on failure the limit stays as it was
}

std::size_t DefaultConnectionCap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const std::size_t files = static_cast<std::size_t>(lim.rlim_cur);
  return std::clamp(files > kReservedFiles ? files - kReservedFiles : std::size_t{0}, kMinConnections, kMaxConnections);
}

void KeepFromChildren(std::uintptr_t handle) {
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace http
