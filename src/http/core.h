// What the server's parts share (inside this module only): the options, the I/O context
// and its threads, the two handler pools, the table of live sessions, the memory held by
// request bodies, and the log lines said once per kind.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/pool.h"
#include "http/server.h"

namespace http {

class Session;

// The things the engine logs once per server: the first of each, then no more of them.
enum class Once {
  kHeaderLate,
  kBodyLate,
  kReplyLate,
  kEvicted,
  kRefusedAtCap,
  kQueueFull,
  kBodyBudget,
  kBadReply,
  kSessionFault,
  kIoFault,
  kCount,
};

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Handler handler;
  ServerOptions options;
  std::size_t cap = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool serve_called = false;
  std::atomic<bool> shutting_down{false};
  std::optional<base::Error> accept_failure;
  // Every live session, for shutdown and for making room at the cap.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::size_t peak = 0;  // the most sessions at once since the memory was last given back
  std::vector<std::thread> io_threads;
  std::atomic<std::size_t> body_bytes{0};  // promised to request bodies being read or handled
  std::array<std::atomic<bool>, static_cast<std::size_t>(Once::kCount)> said{};

  std::unique_ptr<Pool> quick;     // every request the application does not mark as blocking
  std::unique_ptr<Pool> blocking;  // those it does

  // Declared last: destroyed first, while everything its pending handlers touch still lives.
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand{boost::asio::make_strand(ioc)};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  boost::asio::steady_timer pause{accept_strand};
  std::chrono::milliseconds delay{0};

  ~Core();

  bool ShuttingDown() const { return shutting_down.load(std::memory_order_acquire); }

  template <class... A>
  void Log(std::string_view format, const A&... args) {
    try {
      options.logf(format, args...);
    } catch (...) {
      // a log sink that fails loses its line, nothing more
    }
  }
  template <class... A>
  void LogOnce(Once kind, std::string_view format, const A&... args) {
    if (said[static_cast<std::size_t>(kind)].exchange(true)) return;
    Log(format, args...);
  }

  // Promises n bytes of body memory; false when that would pass the budget.
  bool ReserveBody(std::size_t n);
  void ReleaseBody(std::size_t n) { body_bytes.fetch_sub(n); }

  void RunIo();
  void Accept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket sock);
  void Admit(boost::asio::ip::tcp::socket sock);
  void Forget(Session* s);
  void Fail(base::Error err);
};

}  // namespace http
