// Accept, admit, make room and forget, on the accept side: each accepted connection goes to
// the next I/O context in turn, where it is made; at the connection cap (or when the system is out of
// descriptors) the connection that has gone longest without progress is closed to make room,
// chosen under the admission lock so that no two admissions choose the same one. Memory the
// connections held goes back to the system as their number falls.
#include <algorithm>
#include <exception>
#include <string>

#include <boost/asio/post.hpp>

#include "base/format.h"
#include "http/connection.h"
#include "http/core.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// So many connections at once that their memory is given back as they go.
constexpr std::size_t kCrowd = 256;
// The longest pause of accepting when the system is short of something.
constexpr auto kLongestPause = std::chrono::milliseconds(100);

bool OutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// Errors after which accepting goes on after a pause: the system is short of something.
bool Shortage(const error_code& ec) {
  return OutOfDescriptors(ec) || ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// A client that gave up before it was accepted: accepting goes on at once.
bool ClientGaveUp(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec == asio::error::try_again;
}

}  // namespace

void HttpServer::Core::Fail(base::Error err) {
  std::lock_guard lock(mu);
  if (!acceptFailure) acceptFailure = std::move(err);
}

void HttpServer::Core::Accept() {
  if (ShuttingDown()) return;
  IoContext& next = *io[nextIo];
  try {
    acceptor->async_accept(next.ioc, [this, &next](const error_code& ec, Socket sock) {
      OnAccept(ec, std::move(sock), next);
    });
  } catch (const std::exception& e) {
    // A server that no longer accepts must not look as if it served: Serve returns this.
    Fail(base::Error(base::Sprintf("accept tcp 127.0.0.1: %s", e.what())));
  }
}

void HttpServer::Core::OnAccept(const error_code& ec, Socket sock, IoContext& ctx) {
  if (ec == asio::error::operation_aborted || ShuttingDown()) return;
  if (ec && OutOfDescriptors(ec) && spare.Release()) {
    // The spare lets one more in, and its admission closes another to make room.
    shortOfDescriptors = true;
    return Accept();
  }
  if (ec && ClientGaveUp(ec)) return Accept();
  if (ec && Shortage(ec)) {
    // Out of descriptors or memory: wait a little, longer each time, instead of spinning; a
    // connection that ends cuts the wait short.
    delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, kLongestPause);
    acceptWaits.store(true);
    try {
      pause->expires_after(delay);
      pause->async_wait([this](const error_code&) {
        acceptWaits.store(false);
        if (!ShuttingDown()) Accept();
      });
    } catch (const std::exception& e) {
      Fail(base::Error(base::Sprintf("accept tcp 127.0.0.1: %s", e.what())));
    }
    return;
  }
  if (ec) return Fail(base::Error(base::Sprintf("accept tcp 127.0.0.1: %s", ec.message())));
  delay = std::chrono::milliseconds(0);
  nextIo = (nextIo + 1) % io.size();
  const bool makeRoom = std::exchange(shortOfDescriptors, false);
  try {
    Admit(std::move(sock), ctx, makeRoom);
  } catch (const std::exception& e) {
    // The connection is dropped (its socket closes with it); accepting goes on.
    LogOnce(Once::kConnectionFault, "http: a connection failed in admit: %s (later ones are not logged)", e.what());
  }
  if (!spare.held()) {
    // Taken back once a descriptor is free again (the one closed to make room).
    if (!spare.Retake()) spareWanted.store(true);
  }
  Accept();
}

void HttpServer::Core::Admit(Socket sock, IoContext& ctx, bool makeRoom) {
  // Child processes (a PIN dialog) must not hold connections open: one that would is closed.
  if (!KeepFromChildren(static_cast<std::uintptr_t>(sock.native_handle()))) {
    LogOnce(Once::kInheritable, "http: closed a new connection that child processes would inherit (later ones are not "
                                "logged)");
    return;
  }
  // Replies go out as soon as they are written; small ones must not wait for an ACK. Without
  // it they only go a little later.
  error_code noDelay;
  if (sock.set_option(tcp::no_delay(true), noDelay); noDelay) {
    LogOnce(Once::kIoFault, "http: TCP_NODELAY: %s", noDelay.message());
  }
  std::shared_ptr<Connection> room;  // let go outside the lock: a connection's end takes it
  bool admitted = false;
  {
    std::lock_guard lock(mu);
    // Shutdown sets its flag under this lock before it waits for arrivals: a newcomer is
    // counted before that, or closed here (its I/O context may already be stopped).
    if (ShuttingDown()) return;
    const std::size_t held = connections.size() + arriving;
    if (held >= cap || makeRoom) {
      // The connection that has gone longest without progress makes room: idle, slow to send
      // its request or to read its reply, or not yet started; never one whose handler runs,
      // and never one already chosen by another admission.
      Connection* pick = nullptr;
      for (Connection& c : connections) {
        if (c.chosen || c.Handling()) continue;
        if (pick == nullptr || c.PhaseBegan() < pick->PhaseBegan()) pick = &c;
      }
      if (pick != nullptr) {
        pick->chosen = true;
        room = pick->weak_from_this().lock();  // null when it is ending anyway
      }
      admitted = pick != nullptr || held < cap;
    } else {
      admitted = true;
    }
    if (admitted) {
      ++arriving;
      peak = std::max(peak, held + 1);
    }
  }
  if (!admitted) {
    LogOnce(Once::kRefusedAtCap,
            "http: at the connection cap with every handler busy, closed a new connection (later ones are not logged)");
    return;  // the newcomer is closed as it goes
  }
  if (room) room->CloseToMakeRoom();
  // The connection is made on its own context, so that its memory comes and goes there.
  asio::post(ctx.ioc, [this, &ctx, sock = std::move(sock)]() mutable {
    try {
      Arrive(std::move(sock), ctx);
    } catch (const std::exception& e) {
      LogOnce(Once::kConnectionFault, "http: a connection failed in admit: %s (later ones are not logged)", e.what());
    }
  });
}

void HttpServer::Core::Arrive(Socket sock, IoContext& ctx) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(*this, ctx, std::move(sock));
  } catch (...) {
    std::lock_guard lock(mu);
    --arriving;
    if (Idle()) cv.notify_all();
    throw;
  }
  {
    std::lock_guard lock(mu);
    --arriving;
    if (ShuttingDown()) {
      if (Idle()) cv.notify_all();
      return;  // closed as it goes
    }
    connections.push_back(*connection);
  }
  connection->Start();
}

void HttpServer::Core::Unchoose(Connection& c) {
  std::lock_guard lock(mu);
  c.chosen = false;
}

void HttpServer::Core::Forget(Connection& c) {
  bool trim = false;
  {
    std::lock_guard lock(mu);
    if (!c.is_linked()) return;  // never admitted
    connections.erase(connections.iterator_to(c));
    // The crowd thins out: what it took goes back to the system, each time it halves.
    if (peak >= kCrowd && connections.size() <= peak / 2) {
      trim = true;
      peak = connections.size();
    }
    if (Idle()) cv.notify_all();
  }
  if (trim) ReturnFreeMemory();
  if ((acceptWaits.load() || spareWanted.load()) && !ShuttingDown()) {
    // A descriptor is free again: accepting need not wait, and the spare can be taken back.
    asio::post(*acceptIo, [this] {
      if (spareWanted.exchange(false) && !spare.Retake()) spareWanted.store(true);
      if (acceptWaits.load()) pause->cancel();
    });
  }
}

}  // namespace http
