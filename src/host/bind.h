// Loopback port binding and the single-instance probe: the first port of a list that can
// be bound on 127.0.0.1, or the news that a copy of this program already answers on one.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/listener.h"

namespace host {

inline const std::vector<int> DefaultPorts{13913, 13914, 13915, 13916};

inline const base::Error ErrAlreadyRunning{"tavro-sign is already running"};

// Tries the ports in order; a port that cannot be bound is probed with isOurHost. Returns
// the listener and its port (the system's pick for 0); an error wrapping ErrAlreadyRunning
// when a copy of this program answers on a busy port; otherwise "no free loopback port".
base::Result<std::pair<http::Listener, int>> BindFirstFree(std::span<const int> ports);

// True only when the loopback port answers GET /health as this program does (750 ms for
// the whole exchange). Never fails: every problem counts as false.
bool isOurHost(int port);

// A failed attempt to listen: the step that failed and the system's error value.
struct ListenError {
  std::string step;  // "socket", "setsockopt", "bind", "listen"
  std::error_code code;
  // "listen tcp 127.0.0.1:<port>: <step>: <system text>"
  std::string Text(int port) const;
};

// A listener on 127.0.0.1:port that does not share its address (SO_EXCLUSIVEADDRUSE on
// Windows; SO_REUSEADDR on Linux, which still refuses a second listener but allows a rebind
// while old connections sit in TIME_WAIT). Not inherited by child processes.
std::expected<http::Listener, ListenError> listenLoopback(int port);

// The system's text for an error value of the system category (socket and file errors).
std::string systemErrorText(const std::error_code& code);

}  // namespace host
