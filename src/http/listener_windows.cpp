// The listening socket on Windows; no open-file limit applies to sockets there.
#include <winsock2.h>
#include <windows.h>

#include "http/listener.h"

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

base::Status RaiseOpenFileLimit() { return {}; }

// Sockets are not counted against a per-process file limit; the memory of the connections
// sets the bound.
std::size_t DefaultConnectionCap() { return 16384; }

bool KeepFromChildren(std::uintptr_t handle) {
  return ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0) != 0;
}

void ReturnFreeMemory() {}

SpareDescriptor::SpareDescriptor() = default;
SpareDescriptor::~SpareDescriptor() = default;
bool SpareDescriptor::Release() { return false; }
bool SpareDescriptor::Retake() { return false; }

}  // namespace http
