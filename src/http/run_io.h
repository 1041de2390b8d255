// Runs one asynchronous Asio operation to its end on the calling thread, for a client that
// owns its io_context: the stream's expiry then acts on the operation in progress.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace http {

struct IoResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// start(handler) begins the operation; handler(ec, bytes) is its completion. Handlers that
// were queued before (a posted close, a stale timer) run as the context turns.
template <class Start>
IoResult RunIo(boost::asio::io_context& ioc, Start&& start) {
  std::optional<IoResult> result;
  std::forward<Start>(start)([&result](const boost::system::error_code& ec, std::size_t n) { result.emplace(IoResult{ec, n}); });
  ioc.restart();
  while (!result) {
    if (ioc.run_one() == 0) break;
  }
  return result.value_or(IoResult{boost::asio::error::operation_aborted, 0});
}

}  // namespace http
