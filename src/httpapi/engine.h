// The HTTP/1.1 engine under the service: a listening socket we own, and a server that
// serves each connection on a thread of its own, with a header read limit, keep-alive and
// graceful shutdown. Boost.Beast parses and writes the messages over Boost.Asio.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "httpapi/server.h"

namespace httpapi {

// A bound, listening TCP socket. Closes it when dropped; movable, not copyable.
class Listener {
 public:
  Listener() noexcept = default;
  // Takes ownership of a listening socket (a file descriptor or a SOCKET).
  explicit Listener(std::uintptr_t handle) noexcept : handle_(handle) {}
  ~Listener();
  Listener(Listener&& other) noexcept : handle_(other.release()) {}
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  static constexpr std::uintptr_t kInvalid = ~std::uintptr_t{0};

  bool valid() const { return handle_ != kInvalid; }
  std::uintptr_t native_handle() const { return handle_; }
  // Gives up ownership without closing.
  std::uintptr_t release() noexcept {
    const std::uintptr_t h = handle_;
    handle_ = kInvalid;
    return h;
  }
  // The port of the bound address; 0 when it cannot be read.
  int port() const;

 private:
  std::uintptr_t handle_ = kInvalid;
};

// What Serve returns after Shutdown has been called.
inline const base::Error ErrServerClosed{"http: Server closed"};

// The largest request body accepted; a longer one gets 413 and the connection is closed.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

class HttpServer {
 public:
  // headerTimeout limits the reading of each request's header: for the first request of a
  // connection from accept, for later ones from the first byte of the request.
  HttpServer(Handler handler, std::chrono::milliseconds headerTimeout);
  // Shuts down at once if still serving; connection threads still running keep what they
  // need alive on their own.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves connections until Shutdown (then ErrServerClosed) or until accepting
  // fails (that error). Called once.
  base::Status Serve(Listener listener);
  // Stops accepting, closes idle connections and waits for requests in progress until the
  // limit. True when every connection had ended in time. Safe from any thread, repeatable.
  bool Shutdown(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace httpapi
