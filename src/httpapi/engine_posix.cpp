/*
 * Releases the POSIX socket a Listener holds when it is destroyed, and reads back the port the
 * socket is bound to.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "httpapi/engine.h"

namespace httpapi {

Listener::~Listener() {
  if (valid()) ::close(static_cast<int>(handle_));
}

int Listener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // An invalid listener or a failed getsockname gives port 0.
  if (!valid() || ::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace httpapi
