// One HTTP connection from accept to close, on the I/O context it was given (only that
// context's thread touches it): reads each request within its phase's limit, answers at
// once on that thread or hands the request to a pool (then watches the socket, so that a
// client that leaves fires the request's cancel), writes the reply within its limit, and
// closes with a lingering read so that the close does not reset an unread reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list_hook.hpp>

#include "http/core.h"
#include "http/request_reader.h"

namespace http {

class Connection : public std::enable_shared_from_this<Connection>, public ConnectionHook {
 public:
  using Core = HttpServer::Core;
  using steady = std::chrono::steady_clock;

  Connection(Core& core, IoContext& io, Socket sock);
  ~Connection();

  // On its own context, once it is on the core's list.
  void Start();
  // Shutdown has begun: a running handler's cancel fires, and the connection closes now
  // unless its reply is still to come or on its way (then it closes after that reply).
  void CloseForShutdown();
  // Making room at the cap: closes the connection unless its handler has begun meanwhile.
  void CloseToMakeRoom();

  // Read by the admission without the connection's thread: whether a handler runs (such a
  // connection is never closed to make room), and when the present phase began.
  bool Handling() const { return phase_.load(std::memory_order_relaxed) == Phase::kHandling; }
  steady::time_point PhaseBegan() const { return phaseBegan_.load(std::memory_order_relaxed); }
  // Chosen to make room and not yet closed, so that no other admission chooses it (core.mu).
  bool chosen = false;

 private:
  enum class Phase : std::uint8_t { kWaiting, kReading, kHandling, kWriting, kLingering };
  // What the connection was doing, for the one funnel of its failures.
  enum class Step : std::uint8_t { kStart, kIdle, kHeader, kBody, kHandler, kWatch, kReply, kLinger };

  template <class F>
  void Guard(Step step, F&& f);
  // The one way a connection gives up early: what it was doing and why. A time limit is
  // logged once per kind, a fault once, a client that went away not at all; then it closes.
  void Fail(Step step, const boost::system::error_code& ec, std::string_view fault = {});
  // The phase and when it began (by default now).
  void SetPhase(Phase p, steady::time_point began = steady::now());
  void SetDeadline(steady::time_point at, Step step);
  void ClearDeadline() { deadline_ = steady::time_point::max(); }
  void OnTimer(const boost::system::error_code& ec, std::uint64_t generation);
  void Close();

  // Waiting for the next request counts from `since`: the moment the reply before it went out.
  void WaitForRequest(steady::time_point since = steady::now());
  void ReadMore();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void Advance();
  void BeginBody();
  void Dispatch();
  void RunHandler();
  void OnHandled(Response w, bool ok);
  void Reply();
  void Refuse(int status, std::string_view text);
  bool Call(const Handler& handler, Response& w);
  void Answer(Response w, bool refusal);
  void Write(Response w, bool keep);
  void OnWritten(const boost::system::error_code& ec, steady::time_point sent);

  // The disconnect watch (connection_watch.cpp): reads while a pooled handler runs.
  void Watch();
  void OnWatch(const boost::system::error_code& ec, std::size_t n);
  // The lingering close (connection_linger.cpp).
  void Linger();
  void Drain();

  Core& core_;
  IoContext& io_;
  Socket socket_;
  boost::asio::basic_waitable_timer<steady, boost::asio::wait_traits<steady>, boost::asio::io_context::executor_type>
      timer_;
  RequestReader reader_;
  const steady::time_point accepted_;
  std::atomic<Phase> phase_{Phase::kWaiting};
  std::atomic<steady::time_point> phaseBegan_;
  bool first_ = true;
  bool closed_ = false;

  // The phase's time limit: the timer is out for armedFor_ (at most one wait at a time);
  // when it fires before the deadline it sets itself again for it.
  steady::time_point deadline_ = steady::time_point::max();
  Step deadlineStep_ = Step::kIdle;
  steady::time_point armedFor_{};
  std::uint64_t timerGeneration_ = 0;
  bool timerOut_ = false;

  // While a handler runs on a pool.
  std::stop_source cancel_;
  bool watching_ = false;  // a read on the socket is out
  bool handled_ = false;   // the handler has returned; its reply waits in reply_
  bool peerGone_ = false;
  bool replyOk_ = false;
  Response reply_;

  // While a reply is written.
  struct Outgoing {
    boost::beast::http::response<boost::beast::http::string_body> res;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>> serializer;
    bool keep = false;
    bool headOnly = false;
  };
  std::unique_ptr<Outgoing> out_;

  std::size_t drained_ = 0;  // while lingering
};

// Every completion of a connection runs inside it: an exception ends the connection through
// Fail, never the I/O thread.
template <class F>
void Connection::Guard(Step step, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Fail(step, boost::asio::error::fault, e.what());
  } catch (...) {
    Fail(step, boost::asio::error::fault, "unknown exception");
  }
}

}  // namespace http
