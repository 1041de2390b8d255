#include "http/client.h"

#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "http/run_io.h"

namespace http {

std::optional<ClientReply> GetLoopback(int port, std::string_view path, std::chrono::milliseconds limit,
                                       std::size_t bodyLimit) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  // Rejecting ports outside 1..65535 keeps the unsigned short cast below exact.
  if (port <= 0 || port > 65535) return std::nullopt;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(limit);  // one deadline for every step below

    const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    if (RunIo(ioc, [&](auto h) { stream.async_connect(ep, [h = std::move(h)](const auto& ec) mutable { h(ec, 0); }); }).ec) {
      return std::nullopt;
    }
    const std::string request = base::Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", path, port);
    if (RunIo(ioc, [&](auto h) { asio::async_write(stream, asio::buffer(request), std::move(h)); }).ec) return std::nullopt;

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit((std::numeric_limits<std::uint64_t>::max)());  // we stop reading ourselves
    if (RunIo(ioc, [&](auto h) { bhttp::async_read_header(stream, buffer, parser, std::move(h)); }).ec) return std::nullopt;

    ClientReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    reply.body.resize(bodyLimit);
    std::size_t got = 0;
    while (!parser.is_done() && got < bodyLimit) {
      // buffer_body fills the space given and shrinks size by what it wrote; with bodyLimit 100
      // and 40 left, got becomes 60.
      parser.get().body().data = reply.body.data() + got;
      parser.get().body().size = bodyLimit - got;
      auto r = RunIo(ioc, [&](auto h) { bhttp::async_read(stream, buffer, parser, std::move(h)); });
      got = bodyLimit - parser.get().body().size;
      // need_buffer only means the given space is full, which the loop condition then handles.
      if (r.ec && r.ec != bhttp::error::need_buffer) return std::nullopt;
    }
    reply.body.resize(got);
    return reply;
  } catch (...) {
    return std::nullopt;  // Asio reports a failure to set up the context by exception
  }
}

}  // namespace http
