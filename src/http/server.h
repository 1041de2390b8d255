// The HTTP/1.1 server: it holds every connection on a fixed pair of I/O threads with a time
// limit on every phase, keep-alive with an idle limit, and graceful shutdown. A handler that
// answers at once runs on the I/O thread that read its request; those the application marks
// as slow or blocking run on bounded pools of their own, so that a handler that waits for
// minutes holds up no one else. Boost.Beast parses and writes the messages over Boost.Asio.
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
// The memory each connection may hold for the request it is receiving (buffer, header
// fields, body) before it draws on the shared requestMemory: a page's request always fits.
inline constexpr std::size_t kRequestAllowance = 16 * 1024;

// Where a request's handler runs.
enum class Runs {
  kInline,    // on the I/O thread that read the request: it answers at once, never waits
  kSlow,      // on the slow pool: it may take seconds (a token's certificate listing)
  kBlocking,  // on the blocking pool: it may wait minutes (a token's turn, a PIN dialog)
};

// The pool threads: slow handlers use the CPU or wait on a store for seconds; blocking ones
// wait for a person. Neither keeps a thread while nothing runs.
PoolLimits DefaultSlowThreads();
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
  // Limits the wait for the next request on a kept-alive connection (as nginx's
  // keepalive_timeout); past it the connection is closed without a word.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(65)};
  // Connections held at once; 0 takes DefaultConnectionCap(). A connection beyond it makes
  // room by closing the one that has gone longest without progress (idle, or slow to send
  // its request or to read its reply), never one whose handler runs; when every one runs a
  // handler, the newcomer is closed at once.
  std::size_t maxConnections{0};
  // Memory for requests being received (buffers, header fields, bodies) beyond each
  // connection's kRequestAllowance, all connections together; it is spent as bytes arrive,
  // and a request that would pass it is refused with 503.
  std::size_t requestMemory{64 << 20};
  // The handler pools; past a pool's queue a request is refused with 503.
  PoolLimits slowThreads{DefaultSlowThreads()};
  PoolLimits blockingThreads{DefaultBlockingThreads()};
  // Says where each request's handler runs. Absent: every one runs inline.
  std::function<Runs(const Request&)> placement{};
  // Sees every refusal the engine makes itself (400 malformed, 413 body too large, 431
  // header too large, 500 handler failure or a reply that cannot be sent, 503 too busy),
  // each a JSON object {"error": text} already written into the Response; it may add
  // headers or answer in its place. Absent: the reply goes as it is.
  Handler refusals{};
  // The engine's own log lines: a handler that fails, and the first time each kind of limit
  // or fault is met (a later one of the same kind is not logged).
  base::Logf logf{};
};

class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options = {});
  // Shuts down at once if still serving, and waits for nothing: connections still open are
  // cut off, and pool threads held past a shutdown limit by a handler that has not returned
  // are let go (they keep what they touch alive on their own until it returns).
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
