#include <winsock2.h>
#include <windows.h>

#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "host/bind.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
// Defined here when the headers lack it, so the first WSASocketW call can still pass it.
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace host {
namespace {

// Winsock is started once for the process and left running until it ends.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::unexpected<ListenError> Failed(const char* step, int err) {
  return std::unexpected(ListenError{step, std::error_code(err, std::system_category())});
}

}  // namespace

std::expected<http::Listener, ListenError> listenLoopback(int port) {
  if (port < 0 || port > 65535) return Failed("bind", WSAEINVAL);
  if (!WinsockReady()) return Failed("socket", WSANOTINITIALISED);
  // Overlapped for the I/O completion port the server attaches it to; never inherited by
  // the programs we start.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // A system that rejects the no-inherit flag answers WSAEINVAL. The socket is then made without
  // the flag and marked non-inheritable afterwards.
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) return Failed("socket", WSAGetLastError());
  http::Listener listener(static_cast<std::uintptr_t>(s));
  const BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Failed("setsockopt", WSAGetLastError());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Failed("bind", WSAGetLastError());
  if (listen(s, SOMAXCONN) != 0) return Failed("listen", WSAGetLastError());
  return listener;
}

std::string systemErrorText(const std::error_code& code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n != 0 && text != nullptr) {
    // n counts the UTF-16 units of the message, not including its terminating zero.
    std::u16string wide(text, text + n);
    out = base::FromUTF16(wide);
  }
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  // An error number the system has no text for leaves out empty, so the message falls back to the
  // bare number.
  if (out.empty()) out = base::Sprintf("error %d", code.value());
  return out;
}

}  // namespace host
