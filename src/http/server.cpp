// The server: serve, shutdown, accept, admit and forget. One io_context holds every
// connection (a Session each, on a strand of its own), turned by a fixed pair of I/O
// threads that never run a handler; handlers run on the core's two pools. An idle
// connection costs its socket and a small object; no thread is ever tied to a connection.
#include "http/server.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "base/format.h"
#include "http/core.h"
#include "http/session.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// Threads that turn the I/O context. Its completions never block, so two are plenty; the
// second keeps connections moving while the first runs a refusal handler.
constexpr std::size_t kIoThreads = 2;
// So many connections at once that their memory is given back once they are all gone.
constexpr std::size_t kCrowd = 256;

// Errors after which accepting goes on after a pause: the system is short of something
// for a moment, or a client gave up before it was accepted.
bool Temporary(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::try_again ||
         ec == asio::error::connection_reset;
}

void JoinAll(std::vector<std::thread> threads) {
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    if (t.joinable()) t.detach();  // the calling thread's own handle: it is ending anyway
  }
}

std::size_t Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

PoolLimits DefaultQuickThreads() {
  // Quick handlers use the CPU or wait briefly on a store: twice the cores keeps the CPU
  // busy while some wait; a queue of a few hundred absorbs a burst of pages.
  return PoolLimits{.base = 2, .ceiling = 2 * Cores() + 2, .queue = 512};
}

PoolLimits DefaultBlockingThreads() {
  // Blocking handlers wait for a token (one signature at a time per token) or for a person
  // at a PIN dialog: a few at once is more than a user can answer; the rest wait in the
  // queue without holding a thread.
  return PoolLimits{.base = 0, .ceiling = 8, .queue = 256};
}

HttpServer::Core::~Core() {
  work.reset();
  for (auto& t : io_threads) {
    if (t.joinable()) t.detach();  // only when the last owner is an I/O thread itself
  }
}

bool HttpServer::Core::ReserveBody(std::size_t n) {
  std::size_t now = body_bytes.load();
  do {
    if (n > options.bodyBudget || now > options.bodyBudget - n) return false;
  } while (!body_bytes.compare_exchange_weak(now, now + n));
  return true;
}

// Sessions and the accept loop refer to the core by plain reference: the core outlives the
// context whose handlers hold them, and every I/O thread holds the core.
void HttpServer::Core::RunIo() {
  for (;;) {
    try {
      ioc.run();
      return;  // stopped
    } catch (const std::exception& e) {
      LogOnce(Once::kIoFault, "http: an I/O completion failed: %s (later ones are not logged)", e.what());
    } catch (...) {
      LogOnce(Once::kIoFault, "http: an I/O completion failed: %s (later ones are not logged)", "unknown exception");
    }
  }
}

void HttpServer::Core::Fail(base::Error err) {
  std::lock_guard lock(mu);
  if (!accept_failure) accept_failure = std::move(err);
  cv.notify_all();
}

void HttpServer::Core::Accept() {
  try {
    acceptor->async_accept(asio::make_strand(ioc), asio::bind_executor(accept_strand, [this](error_code ec, tcp::socket sock) {
      OnAccept(ec, std::move(sock));
    }));
  } catch (const std::exception& e) {
    // A server that no longer accepts must not look as if it served: Serve returns this.
    Fail(base::Error(base::Sprintf("accept tcp 127.0.0.1: %s", e.what())));
  }
}

void HttpServer::Core::OnAccept(const error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || ShuttingDown()) return;
  if (ec && Temporary(ec)) {
    // Out of descriptors or memory: wait a little, longer each time, instead of spinning.
    delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
    try {
      pause.expires_after(delay);
      pause.async_wait([this](error_code tec) {
        if (!tec) Accept();
      });
    } catch (const std::exception& e) {
      Fail(base::Error(base::Sprintf("accept tcp 127.0.0.1: %s", e.what())));
    }
    return;
  }
  if (ec) return Fail(base::Error(base::Sprintf("accept tcp 127.0.0.1: %s", ec.message())));
  delay = std::chrono::milliseconds(0);
  try {
    Admit(std::move(sock));
  } catch (const std::exception& e) {
    // The connection is dropped (its socket closes with it); accepting goes on.
    LogOnce(Once::kSessionFault, "http: a connection failed in admit: %s (later ones are not logged)", e.what());
  }
  Accept();
}

void HttpServer::Core::Admit(tcp::socket sock) {
  // Child processes (a PIN dialog) must not hold connections open.
  KeepFromChildren(static_cast<std::uintptr_t>(sock.native_handle()));
  // Replies go out as soon as they are written; small ones must not wait for an ACK.
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  // Both are let go outside the lock: a session's end takes the lock.
  std::shared_ptr<Session> room;  // closed to make room for the newcomer
  auto session = std::make_shared<Session>(*this, std::move(sock));
  bool admitted = false;
  {
    std::lock_guard lock(mu);
    if (sessions.size() >= cap) {
      // The connection that has gone longest without progress makes room: idle, or slow to
      // send its request or read its reply; never one whose handler runs.
      std::int64_t oldest = 0;
      const std::weak_ptr<Session>* pick = nullptr;
      for (const auto& [raw, weak] : sessions) {
        const std::int64_t since = raw->since();
        if (since != 0 && (oldest == 0 || since < oldest)) {
          oldest = since;
          pick = &weak;
        }
      }
      if (pick) room = pick->lock();
    }
    if (sessions.size() < cap || room) {
      sessions.emplace(session.get(), session);
      peak = std::max(peak, sessions.size());
      admitted = true;
    }
  }
  if (!admitted) {
    LogOnce(Once::kRefusedAtCap, "http: at the connection cap with every handler busy, closed a new connection (later ones "
                            "are not logged)");
    return;  // the newcomer is closed as it goes
  }
  if (room) room->Evict();
  session->Start();
}

void HttpServer::Core::Forget(Session* s) {
  bool trim = false;
  {
    std::lock_guard lock(mu);
    sessions.erase(s);
    if (!sessions.empty()) return;
    // The last connection of a crowd is gone: what the crowd took goes back to the system.
    trim = peak >= kCrowd;
    if (trim) peak = 0;
    cv.notify_all();
  }
  if (trim) ReturnFreeMemory();
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Listener dropped(release());
    handle_ = other.release();
  }
  return *this;
}

HttpServer::HttpServer(Handler handler, ServerOptions options) : core_(std::make_shared<Core>()) {
  core_->handler = std::move(handler);
  core_->options = std::move(options);
  core_->cap = core_->options.maxConnections != 0 ? core_->options.maxConnections : DefaultConnectionCap();
  core_->quick = std::make_unique<Pool>("quick", core_->options.quickThreads, core_->options.logf);
  core_->blocking = std::make_unique<Pool>("blocking", core_->options.blockingThreads, core_->options.logf);
}

HttpServer::~HttpServer() {
  if (Shutdown(std::chrono::milliseconds(0))) return;
  // Connections are still open past every limit (a reply being written to a client that
  // does not read it, a handler that has not returned): they are cut off. The I/O threads
  // leave the stopped context at once and are joined; a pool thread inside a handler that
  // never returns is let go, holding the core until it does.
  core_->ioc.stop();
  std::vector<std::thread> io;
  {
    std::lock_guard lock(core_->mu);
    io.swap(core_->io_threads);
  }
  JoinAll(std::move(io));
  (void)core_->quick->Stop(std::chrono::seconds(1));     // what is left is let go
  (void)core_->blocking->Stop(std::chrono::seconds(1));  // by the pools themselves
}

base::Status HttpServer::Serve(Listener listener) {
  const std::shared_ptr<Core> core = core_;
  std::unique_lock lock(core->mu);
  if (core->serve_called) return base::Fail("http: Serve called more than once");
  core->serve_called = true;
  if (core->ShuttingDown()) return base::Fail(ErrServerClosed);

  const int port = listener.port();
  error_code ec;
  core->acceptor.emplace(core->accept_strand);
  core->acceptor->assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(listener.native_handle()), ec);
  if (ec) return base::Fail(base::Sprintf("serve on 127.0.0.1:%d: %s", port, ec.message()));
  listener.release();
  asio::post(core->accept_strand, [c = core.get()] { c->Accept(); });
  for (std::size_t i = 0; i < kIoThreads; ++i) {
    try {
      core->io_threads.emplace_back([core] { core->RunIo(); });
    } catch (const std::exception&) {
      break;  // the threads there are go on serving
    }
  }
  if (core->io_threads.empty()) return base::Fail("http: no thread to serve with");

  core->cv.wait(lock, [&] { return core->ShuttingDown() || core->accept_failure.has_value(); });
  if (core->accept_failure) return base::Fail(base::Errorf("%v (port %d)", *core->accept_failure, port));
  return base::Fail(ErrServerClosed);
}

bool HttpServer::Shutdown(std::chrono::milliseconds limit) {
  const std::shared_ptr<Core> core = core_;
  const auto deadline = steady::now() + limit;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(core->mu);
    if (!core->shutting_down.exchange(true)) {
      core->cv.notify_all();
      asio::post(core->accept_strand, [c = core.get()] {
        error_code ec;
        c->pause.cancel();
        if (c->acceptor) c->acceptor->close(ec);
      });
    }
    for (const auto& [raw, weak] : core->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (const auto& s : open) s->Stop();
  open.clear();  // the sessions' own handlers keep them alive; these copies must not

  std::unique_lock lock(core->mu);
  if (!core->cv.wait_until(lock, deadline, [&] { return core->sessions.empty(); })) return false;
  // Nothing is left to serve: the context stops and every thread is joined.
  core->work.reset();
  core->ioc.stop();
  std::vector<std::thread> io;
  io.swap(core->io_threads);
  lock.unlock();
  JoinAll(std::move(io));
  const auto left = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()));
  const bool quick = core->quick->Stop(left);
  const bool blocking = core->blocking->Stop(left);
  return quick && blocking;
}

}  // namespace http
