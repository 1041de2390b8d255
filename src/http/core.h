// What the server's parts share (inside this module only): the options, the accept side,
// the I/O threads each with a context of its own, the two handler pools, the list of live connections, the
// memory held by requests being received, and the log lines said once per kind.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "http/listener.h"
#include "http/pool.h"
#include "http/server.h"

namespace http {

class Connection;
// How a connection sits in the core's list of live connections.
using ConnectionHook = boost::intrusive::list_base_hook<>;

using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Threads that turn the I/O contexts, one context each. Completions never block and handlers
// that run there answer at once, so one per core of a small machine is plenty.
inline constexpr std::size_t kIoThreads = 2;

// The things the engine logs once per server: the first of each, then no more of them.
enum class Once {
  kHeaderLate,
  kBodyLate,
  kReplyLate,
  kEvicted,
  kRefusedAtCap,
  kQueueFull,
  kRequestMemory,
  kBadReply,
  kConnectionFault,
  kIoFault,
  kInheritable,
  kCount,
};

// Memory shared by all requests being received: taken as their bytes arrive, given back
// when the request is done. Each time what they hold falls to half its peak (a peak of
// kTrimFrom or more), the memory behind it can go back to the system.
class MemoryBudget {
 public:
  static constexpr std::size_t kTrimFrom = 8 << 20;

  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  // False (and nothing taken) when n more bytes would pass the limit.
  bool Take(std::size_t n) {
    std::size_t now = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || now > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now + n > peak && !peak_.compare_exchange_weak(peak, now + n, std::memory_order_relaxed)) {
    }
    return true;
  }
  // True when what is held has just fallen to half its peak: time to give memory back.
  [[nodiscard]] bool Give(std::size_t n) {
    const std::size_t now = used_.fetch_sub(n, std::memory_order_relaxed) - n;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (peak >= kTrimFrom && now <= peak / 2) {
      if (peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};  // the most held since memory was last given back
};

// One I/O thread's context: only that thread turns it, so the connections placed on it
// need no strand.
struct IoContext {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  // Lingering closes read into it what they throw away; nothing ever reads it back.
  std::array<char, 4096> discard{};
};

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Core(Handler h, ServerOptions o);
  ~Core();

  Handler handler;
  ServerOptions options;
  std::size_t cap = 0;
  MemoryBudget requestMemory;

  std::mutex mu;
  std::condition_variable cv;
  bool serveCalled = false;
  std::atomic<bool> shuttingDown{false};
  std::optional<base::Error> acceptFailure;
  // Every live connection, for shutdown and for making room at the cap (mu held).
  boost::intrusive::list<Connection, boost::intrusive::base_hook<ConnectionHook>,
                         boost::intrusive::constant_time_size<true>>
      connections;
  std::size_t arriving = 0;  // admitted and not yet made on their context
  std::size_t peak = 0;      // the most connections at once since the memory was last given back
  std::vector<std::thread> ioThreads;
  std::array<std::atomic<bool>, static_cast<std::size_t>(Once::kCount)> said{};

  Pool slow;
  Pool blocking;

  // Let go first when the core goes, while everything their pending handlers touch still
  // lives: the accept side first (its pending accept holds a socket of the context it was
  // accepted for), then the I/O contexts.
  std::array<std::unique_ptr<IoContext>, kIoThreads> io;
  // The accept side, turned by the thread in Serve. The system's record of each accepted
  // socket is made there and kept by Asio for the next one, apart from the memory of the
  // connections, which the I/O threads make and give back whole.
  std::unique_ptr<boost::asio::io_context> acceptIo;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> pause;
  std::size_t nextIo = 0;  // the context the next connection goes to
  std::chrono::milliseconds delay{0};
  SpareDescriptor spare;
  bool shortOfDescriptors = false;       // the spare was let go for the connection being accepted
  std::atomic<bool> spareWanted{false};  // to be taken back once a connection ends
  std::atomic<bool> acceptWaits{false};  // accepting pauses, until a connection ends at the latest

  bool ShuttingDown() const { return shuttingDown.load(std::memory_order_acquire); }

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

  void RunIo(boost::asio::io_context& ioc);
  void Accept();
  void OnAccept(const boost::system::error_code& ec, Socket sock, IoContext& ctx);
  // makeRoom: the system is out of descriptors, so another connection goes even below the cap.
  void Admit(Socket sock, IoContext& ctx, bool makeRoom);
  // The admitted socket becomes a connection on its own context.
  void Arrive(Socket sock, IoContext& ctx);
  // A connection that ends takes itself off the list.
  void Forget(Connection& c);
  bool Idle() const { return connections.empty() && arriving == 0; }  // mu held
  // A connection chosen to make room that turned out busy is a candidate again.
  void Unchoose(Connection& c);
  void Fail(base::Error err);
};

}  // namespace http
