// The disconnect watch: while a handler runs on a pool, a read stays out on the socket. What
// a pipelining client sends meanwhile goes into the buffer for later; the end of the
// connection fires the request's cancel, so that a handler waiting for a token or a person
// gives up for a client that is no longer there.
#include "http/connection.h"

namespace http {
namespace {

// What a client may send ahead while its handler runs; beyond it the engine stops reading
// (and so stops noticing that the client leaves) until the reply is written.
constexpr std::size_t kWatchBytes = 8 * 1024;

}  // namespace

void Connection::Watch() {
  if (peerGone_ || closed_ || reader_.Buffered() >= kWatchBytes) return;
  const auto room = reader_.Room(std::min<std::size_t>(4096, kWatchBytes - reader_.Buffered()));
  if (room.size() == 0) return;  // no memory for it: the watch ends, the request goes on
  watching_ = true;
  socket_.async_read_some(room, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
    self->Guard(Step::kWatch, [&] { self->OnWatch(ec, n); });
  });
}

void Connection::OnWatch(const boost::system::error_code& ec, std::size_t n) {
  watching_ = false;
  reader_.Received(n);
  if (ec && ec != boost::asio::error::operation_aborted) {
    peerGone_ = true;
    cancel_.request_stop();
  }
  if (!handled_) {
    if (!ec) Watch();
    return;
  }
  Reply();
}

}  // namespace http
