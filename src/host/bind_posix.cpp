#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "host/bind.h"

namespace host {
namespace {

std::unexpected<ListenError> Failed(const char* step) {
  // Failed is called right after the failing call, so errno still holds that call's error.
  return std::unexpected(ListenError{step, std::error_code(errno, std::system_category())});
}

}  // namespace

std::expected<http::Listener, ListenError> listenLoopback(int port) {
  // A port outside 0 to 65535 would not fit the 16-bit sin_port, so it fails as a bind error
  // before any socket is made.
  if (port < 0 || port > 65535) return std::unexpected(ListenError{"bind", std::make_error_code(std::errc::invalid_argument)});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed("socket");
  http::Listener listener(static_cast<std::uintptr_t>(fd));
  // Still refuses a second listener on the address; allows a rebind over TIME_WAIT.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Failed("setsockopt");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Failed("bind");
  if (::listen(fd, SOMAXCONN) != 0) return Failed("listen");
  return listener;
}

std::string systemErrorText(const std::error_code& code) { return code.message(); }

}  // namespace host
