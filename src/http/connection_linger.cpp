// The lingering close: when our side is done (a refusal, Connection: close, shutdown), the
// connection half-closes and reads for a little while what the client still sends, so that
// closing with unread bytes does not reset the connection before the client has read the
// last reply. It holds no buffer of its own meanwhile.
#include "http/connection.h"

#include <boost/asio/ip/tcp.hpp>

namespace http {
namespace {

// How long a closing connection keeps reading what the client still sends, and how much.
constexpr auto kLingerLimit = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;

}  // namespace

void Connection::Linger() {
  SetPhase(Phase::kLingering);
  reader_.Discard();
  boost::system::error_code ec;
  if (socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec); ec) return Close();
  SetDeadline(steady::now() + kLingerLimit, Step::kLinger);
  Drain();
}

void Connection::Drain() {
  auto read = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
    self->Guard(Step::kLinger, [&] {
      self->drained_ += n;
      if (ec || self->drained_ >= kLingerBytes) return self->Close();
      self->Drain();
    });
  };
  socket_.async_read_some(boost::asio::buffer(io_.discard), std::move(read));
}

}  // namespace http
