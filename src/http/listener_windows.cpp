// The listening socket on Windows; no open-file limit applies to sockets there.
#include <winsock2.h>
#include <windows.h>

#include "http/server.h"

namespace http {

Listener::~Listener() {
  if (valid()) ::closesocket(static_cast<SOCKET>(handle_));
}

int Listener::port() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (!valid() || ::getsockname(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

void RaiseOpenFileLimit() {}

// Sockets are not counted against a per-process file limit; the memory of the connections
// sets the bound.
std::size_t DefaultConnectionCap() { return 16384; }

void KeepFromChildren(std::uintptr_t handle) {
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

void ReturnFreeMemory() {}

}  // namespace http
