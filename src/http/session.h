// One connection from accept to close, on a strand of its own: reads each request within
// its phase's limit, hands it to a handler pool, watches the socket while the handler runs
// (a client that leaves fires the request's cancel), and writes the reply within its limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/core.h"
#include "http/request_parser.h"

namespace http {

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Core = HttpServer::Core;

  Session(Core& core, boost::asio::ip::tcp::socket sock);
  ~Session();

  void Start();
  // Shutdown: fires the cancel of a running handler and closes the connection unless a
  // handler runs or its reply is being written.
  void Stop();
  // Making room at the cap: closes the connection unless a handler runs.
  void Evict();

  // Steady-clock nanoseconds since the connection entered its present phase; 0 while a
  // handler runs. Read by the admission without the strand.
  std::int64_t since() const { return since_.load(std::memory_order_relaxed); }

 private:
  enum class Phase { kWaiting, kReading, kHandling, kWriting, kLingering };

  template <class F>
  void Guard(const char* where, F&& f);
  void SetPhase(Phase p);
  void CloseSocket();

  void ReadRequest();
  void ReadHeader();
  void OnHeader(boost::system::error_code ec, std::size_t headerBytes);
  void ReadBody();
  void OnBody(boost::system::error_code ec);
  void Dispatch();
  void RunHandler();
  void OnHandled(Response w, bool ok);
  void Watch();
  void OnWatch(boost::system::error_code ec, std::size_t n);
  void Reply();
  void Refuse(int status, std::string_view text);
  bool Call(const Handler& handler, Response& w);
  void Answer(Response w, bool refusal);
  void Write(Response w, bool keep, unsigned version, bool head);
  void OnWritten(boost::system::error_code ec);
  void Linger();
  void Drain();
  std::string_view BufferText() const;
  void Late(boost::system::error_code ec, Once kind, const char* what);

  Core& core_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  const std::chrono::steady_clock::time_point accepted_;
  Phase phase_ = Phase::kWaiting;
  std::atomic<std::int64_t> since_{0};
  bool first_ = true;
  bool keep_ = false;
  std::size_t drained_ = 0;
  std::size_t reserved_ = 0;  // body bytes promised by the core
  Request req_;
  std::optional<RequestParser> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> res_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>> serializer_;
  // While a handler runs.
  std::stop_source cancel_;
  bool watching_ = false;  // a read on the socket is out
  bool handled_ = false;   // the handler has returned; its reply waits in reply_
  bool peer_gone_ = false;
  bool reply_ok_ = false;
  Response reply_;
};

}  // namespace http
