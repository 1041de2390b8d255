// The HTTP/1.1 server: it holds every connection on one I/O context with a time limit on
// every phase, keep-alive and graceful shutdown, and runs handlers on two bounded pools of
// threads, so that handlers that wait for minutes hold up no one else. Boost.Beast parses
// and writes the messages over Boost.Asio.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "http/listener.h"
#include "http/message.h"
#include "http/pool.h"

namespace http {

// What Serve returns after Shutdown has been called.
inline const base::Error ErrServerClosed{"http: Server closed"};

// The largest request body kept; a longer one is refused with 413 and the connection closed.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;
// The largest request header block (request line and fields, also a chunked trailer); a
// larger one is refused with 431.
inline constexpr std::size_t kMaxRequestHeader = 1 << 20;

// The body a request may carry within bodyTimeout alone; beyond it minBodyRate applies.
inline constexpr std::size_t kBodyAtOnce = 8 * 1024;

// The handler threads: quick requests may use a small multiple of the cores; those the
// application marks as blocking (waiting for a token or a PIN) a few more of their own, so
// that quick ones never wait behind them.
PoolLimits DefaultQuickThreads();
PoolLimits DefaultBlockingThreads();

struct ServerOptions {
  // Limits the reading of each request's header: for the first request of a connection
  // from accept, for later ones from the first byte of the request.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(5)};
  // Limits the reading of the body from the end of its header: bodyTimeout for the first
  // kBodyAtOnce bytes, and one second more for every minBodyRate bytes beyond them.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(5)};
  std::size_t minBodyRate{64 * 1024};
  // Limits the writing of a reply, likewise: writeTimeout, and a second more for every
  // minBodyRate bytes of its body.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  // Connections held at once; 0 takes DefaultConnectionCap(). A connection beyond it makes
  // room by closing the one that has gone longest without progress (idle, or slow to send
  // its request or to read its reply), never one whose handler runs; when every one runs a
  // handler, the newcomer is closed at once.
  std::size_t maxConnections{0};
  // Request bodies held at once (those being read count at their announced length); a
  // request that would pass it is refused with 503.
  std::size_t bodyBudget{64 << 20};
  // The handler pools; past a pool's queue a request is refused with 503.
  PoolLimits quickThreads{DefaultQuickThreads()};
  PoolLimits blockingThreads{DefaultBlockingThreads()};
  // Says which requests may wait for long in their handler; they run on the blocking pool.
  // Absent: none do.
  std::function<bool(const Request&)> mayBlock{};
  // Sees every refusal the engine makes itself (400 malformed, 413 body too large, 431
  // header too large, 500 handler failure or a reply that cannot be sent, 503 too busy)
  // with the reply already written into the Response; it may add headers or answer in its
  // place. Absent: the reply goes as it is.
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
  // Stops accepting, fires the cancel of every running handler, closes every connection
  // that is not running a handler or writing its reply, and waits for those until the
  // limit. True when every connection had ended in time and the engine's threads are gone.
  // Safe from any thread, repeatable.
  [[nodiscard]] bool Shutdown(std::chrono::milliseconds limit);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace http
