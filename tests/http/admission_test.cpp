// The admission side of the engine, driven directly where a real run cannot place an event
// in a narrow window.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "http/core.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection the accept side took just as the shutdown began, admitted only after the
// shutdown found nothing left to wait for and stopped the I/O contexts: it is closed, not
// counted as arriving on a context that no longer runs (a later shutdown, and the server's
// end, would wait for it in vain).
TEST(Admission, AConnectionAdmittedOnceTheShutdownBeganIsClosed) {
  auto core = std::make_shared<HttpServer::Core>([](const Request&, Response&) {}, ServerOptions{});
  IoContext& ctx = *core->io[0];
  tcp::acceptor acceptor(ctx.ioc, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(ctx.ioc);
  client.connect(acceptor.local_endpoint());
  Socket accepted(ctx.ioc);
  acceptor.accept(accepted);
  {
    std::lock_guard lock(core->mu);
    core->shuttingDown = true;
  }
  ctx.ioc.stop();
  core->Admit(std::move(accepted), ctx, /*makeRoom=*/false);
  std::lock_guard lock(core->mu);
  EXPECT_TRUE(core->Idle());
}

}  // namespace
}  // namespace http
