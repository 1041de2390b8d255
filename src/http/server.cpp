// The server: serve, shutdown and the threads. The thread in Serve accepts; two I/O threads
// each turn a context of their own, and every connection lives on one of them (a Connection
// each). A handler that answers at once, and every refusal the engine makes, runs on the I/O
// thread that read the request; handlers the application places on a pool run there. An
// idle connection costs its socket and a small object; no thread is ever tied to one.
#include "http/server.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/format.h"
#include "http/connection.h"
#include "http/core.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using error_code = boost::system::error_code;

std::size_t Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

PoolLimits DefaultSlowThreads() {
  // Slow handlers use the CPU or wait on a store: twice the cores keeps the CPU busy while
  // some wait; a queue of a few hundred absorbs a burst of pages.
  return PoolLimits{.base = 0, .ceiling = 2 * Cores() + 2, .queue = 512};
}

PoolLimits DefaultBlockingThreads() {
  // Blocking handlers wait for a token (one signature at a time per token) or for a person
  // at a PIN dialog: a few at once is more than a user can answer; the rest wait in the
  // queue without holding a thread.
  return PoolLimits{.base = 0, .ceiling = 8, .queue = 256};
}

HttpServer::Core::Core(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(std::move(o)),
      cap(options.maxConnections != 0 ? options.maxConnections : DefaultConnectionCap()),
      requestMemory(options.requestMemory),
      slow("slow", options.slowThreads, options.logf),
      blocking("blocking", options.blockingThreads, options.logf) {
  for (auto& ctx : io) ctx = std::make_unique<IoContext>();
  acceptIo = std::make_unique<asio::io_context>(1);
  pause.emplace(*acceptIo);
}

HttpServer::Core::~Core() {
  for (auto& t : ioThreads) {
    if (t.joinable()) t.detach();  // only when the last owner is an I/O thread itself
  }
  pause.reset();
  acceptor.reset();
  acceptIo.reset();
  for (auto& ctx : io) ctx.reset();
}

// Connections and the accept loop refer to the core by plain reference: the core outlives
// the contexts whose handlers hold them, and every I/O thread holds the core.
void HttpServer::Core::RunIo(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;  // stopped, or (the accept side) out of work
    } catch (const std::exception& e) {
      LogOnce(Once::kIoFault, "http: an I/O completion failed: %s (later ones are not logged)", e.what());
    } catch (...) {
      LogOnce(Once::kIoFault, "http: an I/O completion failed: %s (later ones are not logged)", "unknown exception");
    }
  }
}

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : core_(std::make_shared<Core>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  if (Shutdown(std::chrono::milliseconds(0))) return;
  // Connections are still open past every limit (a reply being written to a client that
  // does not read it, a handler that has not returned): they are cut off. The I/O threads
  // leave the stopped contexts at once and are joined; a pool thread inside a handler that
  // never returns is let go by its pool, holding the core until it does.
  for (auto& ctx : core_->io) ctx->ioc.stop();
  std::vector<std::thread> io;
  {
    std::lock_guard lock(core_->mu);
    io.swap(core_->ioThreads);
  }
  JoinAll(std::move(io));
}

base::Status HttpServer::Serve(Listener listener) {
  const std::shared_ptr<Core> core = core_;
  const int port = listener.port();
  {
    std::lock_guard lock(core->mu);
    if (core->serveCalled) return base::Fail("http: Serve called more than once");
    core->serveCalled = true;
    if (core->ShuttingDown()) return base::Fail(ErrServerClosed);
    error_code ec;
    core->acceptor.emplace(*core->acceptIo);
    const auto handle = static_cast<tcp::acceptor::native_handle_type>(listener.native_handle());
    if (core->acceptor->assign(tcp::v4(), handle, ec); ec) {
      return base::Fail(base::Sprintf("serve on 127.0.0.1:%d: %s", port, ec.message()));
    }
    listener.release();
    for (auto& ctx : core->io) {
      try {
        core->ioThreads.emplace_back([core, c = ctx.get()] { core->RunIo(c->ioc); });
      } catch (const std::exception& e) {
        // A context without its thread would hold its connections unanswered.
        return base::Fail(base::Sprintf("http: no thread to serve with: %s", e.what()));
      }
    }
    asio::post(*core->acceptIo, [c = core.get()] { c->Accept(); });
  }
  // This thread accepts until the shutdown closes the acceptor or accepting fails for good.
  core->RunIo(*core->acceptIo);
  std::lock_guard lock(core->mu);
  if (core->acceptFailure) return base::Fail(base::Errorf("%v (port %d)", *core->acceptFailure, port));
  return base::Fail(ErrServerClosed);
}

bool HttpServer::Shutdown(std::chrono::milliseconds limit) {
  const std::shared_ptr<Core> core = core_;
  const auto deadline = steady::now() + limit;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(core->mu);
    if (!core->shuttingDown.exchange(true)) {
      asio::post(*core->acceptIo, [c = core.get()] {
        error_code ignored;  // an acceptor that cannot close cleanly is closed all the same
        c->pause->cancel();
        if (c->acceptor) c->acceptor->close(ignored);
      });
    }
    for (Connection& c : core->connections) {
      if (auto s = c.weak_from_this().lock()) open.push_back(std::move(s));
    }
  }
  for (const auto& c : open) c->CloseForShutdown();
  open.clear();  // the connections' own completions keep them alive; these copies must not

  std::unique_lock lock(core->mu);
  if (!core->cv.wait_until(lock, deadline, [&] { return core->Idle(); })) return false;
  // Nothing is left to serve: the contexts stop and every thread is joined.
  for (auto& ctx : core->io) {
    ctx->work.reset();
    ctx->ioc.stop();
  }
  std::vector<std::thread> io;
  io.swap(core->ioThreads);
  lock.unlock();
  JoinAll(std::move(io));
  const auto left = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()));
  const bool slow = core->slow.Stop(left);
  const bool blocking = core->blocking.Stop(left);
  return slow && blocking;
}

}  // namespace http
