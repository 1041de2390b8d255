// Binding walks the port list; a busy port is asked over HTTP whether it is this program,
// with the engine's one-shot loopback client.
#include "host/bind.h"

#include <array>

#include "base/format.h"
#include "base/json_reader.h"
#include "http/client.h"

namespace host {
namespace {

// Bounds the whole probe exchange, so each busy port held by a program that does not answer delays
// start-up by at most this much.
constexpr auto kProbeLimit = std::chrono::milliseconds(750);
constexpr std::size_t kProbeBodyLimit = 8192;

}  // namespace

std::string ListenError::Text(int port) const {
  return base::Sprintf("listen tcp 127.0.0.1:%d: %s: %s", port, step, systemErrorText(code));
}

bool isOurHost(int port) {
  const auto reply = http::GetLoopback(port, "/health", kProbeLimit, kProbeBodyLimit);
  if (!reply || reply->status != 200) return false;
  static constexpr std::array<std::string_view, 1> kNames{"host"};
  auto fields = base::DecodeTextFields(reply->body, kNames);
  // The body must decode to a host field naming this program; a missing field, a decode failure or
  // any other status means another program holds the port.
  return fields && (*fields)[0] == "tavro-sign";
}

base::Result<std::pair<http::Listener, int>> BindFirstFree(std::span<const int> ports) {
  std::optional<base::Error> last;
  for (const int port : ports) {
    auto listener = listenLoopback(port);
    if (listener) {
      const int bound = listener->port();
      return std::pair<http::Listener, int>(std::move(*listener), bound);
    }
    // A busy port answered by a running copy ends the walk at once, and the remaining ports are
    // not tried.
    if (isOurHost(port)) return base::Fail(base::Errorf("%w on http://127.0.0.1:%d", ErrAlreadyRunning, port));
    last = base::Error(listener.error().Text(port));
  }
  const std::vector<int> list(ports.begin(), ports.end());
  // The error lists every port tried and wraps the last port's listen failure; an empty list has
  // no failure, so the fixed "no port to try" error is wrapped instead.
  return base::Fail(base::Errorf("no free loopback port in %v: %w", list, last.value_or(base::Error("no port to try"))));
}

}  // namespace host
