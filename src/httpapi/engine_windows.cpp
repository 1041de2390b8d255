/*
 * The Winsock form of Listener: closes its socket handle on destruction and reports the bound
 * port.
 */
#include <winsock2.h>

#include "httpapi/engine.h"

namespace httpapi {

Listener::~Listener() {
  if (valid()) ::closesocket(static_cast<SOCKET>(handle_));
}

int Listener::port() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  // Port 0 stands for an invalid listener or a failed getsockname, as on POSIX.
  if (!valid() || ::getsockname(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace httpapi
