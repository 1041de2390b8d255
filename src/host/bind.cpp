// Binding walks the port list; a busy port is asked over HTTP whether it is this program.
// The probe is a one-shot HTTP/1.1 client on Beast with one deadline over the whole
// exchange, connecting to 127.0.0.1 directly (no proxy settings are ever consulted).
#include "host/bind.h"

#include <array>
#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "base/json_reader.h"
#include "httpapi/engine_io.h"

namespace host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using httpapi::detail::RunIo;

constexpr auto kProbeLimit = std::chrono::milliseconds(750);
constexpr std::size_t kProbeBodyLimit = 8192;

}  // namespace

std::string ListenError::Text(int port) const {
  return base::Sprintf("listen tcp 127.0.0.1:%d: %s: %s", port, step, systemErrorText(code));
}

bool isOurHost(int port) {
  if (port <= 0 || port > 65535) return false;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kProbeLimit);  // one deadline for every step below

    const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    if (RunIo(ioc, [&](auto h) { stream.async_connect(ep, [h = std::move(h)](const auto& ec) mutable { h(ec, 0); }); }).ec) {
      return false;
    }
    const std::string request = base::Sprintf("GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", port);
    if (RunIo(ioc, [&](auto h) { asio::async_write(stream, asio::buffer(request), std::move(h)); }).ec) return false;

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit((std::numeric_limits<std::uint64_t>::max)());  // we stop reading ourselves
    if (RunIo(ioc, [&](auto h) { bhttp::async_read_header(stream, buffer, parser, std::move(h)); }).ec) return false;
    if (parser.get().result_int() != 200) return false;

    // At most the first kProbeBodyLimit bytes of the body; the rest is never read.
    std::array<char, kProbeBodyLimit> body;
    std::size_t got = 0;
    while (!parser.is_done() && got < body.size()) {
      parser.get().body().data = body.data() + got;
      parser.get().body().size = body.size() - got;
      auto r = RunIo(ioc, [&](auto h) { bhttp::async_read(stream, buffer, parser, std::move(h)); });
      got = body.size() - parser.get().body().size;
      if (r.ec && r.ec != bhttp::error::need_buffer) return false;
    }

    static constexpr std::array<std::string_view, 1> kNames{"host"};
    auto fields = base::DecodeTextFields(std::string_view(body.data(), got), kNames);
    return fields && (*fields)[0] == "tavro-sign";
  } catch (...) {
    return false;  // Asio reports a failure to set up the context by exception
  }
}

base::Result<std::pair<httpapi::Listener, int>> BindFirstFree(std::span<const int> ports) {
  std::optional<base::Error> last;
  for (const int port : ports) {
    auto listener = listenLoopback(port);
    if (listener) {
      const int bound = listener->port();
      return std::pair<httpapi::Listener, int>(std::move(*listener), bound);
    }
    if (isOurHost(port)) return base::Fail(base::Errorf("%w on http://127.0.0.1:%d", ErrAlreadyRunning, port));
    last = base::Error(listener.error().Text(port));
  }
  const std::vector<int> list(ports.begin(), ports.end());
  return base::Fail(base::Errorf("no free loopback port in %v: %w", list, last.value_or(base::Error("no port to try"))));
}

}  // namespace host
