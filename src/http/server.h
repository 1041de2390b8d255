// The HTTP/1.1 server: it holds every connection on one I/O context with a header read
// limit, keep-alive and graceful shutdown. Handlers may block for minutes without holding
// up anyone else. Boost.Beast parses and writes the messages over Boost.Asio.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "http/listener.h"
#include "http/message.h"

namespace http {

// What Serve returns after Shutdown has been called.
inline const base::Error ErrServerClosed{"http: Server closed"};

// The largest request body kept; a longer one is refused with 413 and the connection closed.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;
// The largest request header block (request line and fields, also a chunked trailer); a
// larger one is refused with 431.
inline constexpr std::size_t kMaxRequestHeader = 1 << 20;

struct ServerOptions {
  // Limits the reading of each request's header: for the first request of a connection
  // from accept, for later ones from the first byte of the request.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(5)};
  // Connections held at once; 0 takes DefaultConnectionCap(). A connection beyond it makes
  // room by closing the connection idle longest, or is closed at once when none is idle.
  std::size_t maxConnections{0};
  // Sees every refusal the engine makes itself (400 malformed, 413 body too large, 431
  // header too large, 500 handler failure) with the reply already written into the
  // Response; it may add headers or answer in its place. Absent: the reply goes as it is.
  Handler refusals{};
  // One line for each handler that fails with an exception.
  base::Logf logf{};
};

class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options = {});
  // Shuts down at once if still serving. Threads held past a shutdown limit by a handler
  // that has not returned are let go; they keep what they touch alive on their own.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves connections until Shutdown (then ErrServerClosed) or until accepting
  // fails for good (that error). Called once.
  base::Status Serve(Listener listener);
  // Stops accepting, closes every connection that is not running a handler or writing its
  // reply, and waits for those until the limit. True when every connection had ended in
  // time and the engine's threads are gone. Safe from any thread, repeatable.
  bool Shutdown(std::chrono::milliseconds limit);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace http
