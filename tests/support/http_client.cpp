/*
 * Drives a loopback TCP connection synchronously. HttpConn owns an io_context and a stream, and
 * each operation re-arms the safety deadline and runs one asynchronous operation to completion
 * through RunIo. The shared flat_buffer carries bytes read past one reply over to the next Read or
 * ReadUntilClosed. HttpRequest builds one request on a fresh connection and reads its reply.
 */
#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "http/run_io.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using http::RunIo;

// The view points into the reply's own string, so it is valid only while the reply lives.
std::string_view HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (beast::iequals(h.first, name)) return true;
  }
  return false;
}

struct HttpConn::Impl {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::chrono::milliseconds safety;
  bool connected = false;
};

HttpConn::HttpConn(int port, std::chrono::milliseconds safety) : impl_(std::make_unique<Impl>()) {
  impl_->safety = safety;
  // The deadline is set before connecting, so a connect that hangs also ends at the safety limit.
  impl_->stream.expires_after(safety);
  const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  auto r = RunIo(impl_->ioc, [&](auto h) {
    impl_->stream.async_connect(ep, [h = std::move(h)](const auto& ec) mutable { h(ec, 0); });
  });
  // On a failed connect the object stays usable but connected() reports false.
  impl_->connected = !r.ec;
}

HttpConn::~HttpConn() { Close(); }

bool HttpConn::connected() const { return impl_->connected; }

bool HttpConn::Send(std::string_view bytes) {
  impl_->stream.expires_after(impl_->safety);
  return !RunIo(impl_->ioc, [&](auto h) { asio::async_write(impl_->stream, asio::buffer(bytes), std::move(h)); }).ec;
}

std::optional<HttpReply> HttpConn::Read(bool head) {
  impl_->stream.expires_after(impl_->safety);
  bhttp::response_parser<bhttp::string_body> parser;
  // The body limit is set to 64 MiB so that large test bodies are not rejected by the parser's
  // smaller default.
  parser.body_limit(64 << 20);
  // For HEAD replies the parser is told not to expect a body, even when Content-Length is present.
  parser.skip(head);
  if (RunIo(impl_->ioc, [&](auto h) { bhttp::async_read(impl_->stream, impl_->buffer, parser, std::move(h)); }).ec) {
    return std::nullopt;
  }
  HttpReply reply;
  auto& msg = parser.get();
  reply.status = static_cast<int>(msg.result_int());
  // Fields are kept in wire order, duplicates included, under the names as received.
  for (const auto& f : msg) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = std::move(msg.body());
  return reply;
}

std::optional<std::string> HttpConn::ReadUntilClosed() {
  impl_->stream.expires_after(impl_->safety);
  // Bytes already buffered by an earlier Read come first; otherwise they would be lost.
  std::string got(static_cast<const char*>(impl_->buffer.data().data()), impl_->buffer.size());
  impl_->buffer.consume(impl_->buffer.size());
  for (;;) {
    char chunk[4096];
    auto r = RunIo(impl_->ioc, [&](auto h) { impl_->stream.async_read_some(asio::buffer(chunk), std::move(h)); });
    // The bytes of the final read are appended before its error is checked, so data that arrives
    // together with the close is kept.
    got.append(chunk, r.bytes);
    // On timeout, everything gathered so far is dropped.
    if (r.ec == beast::error::timeout) return std::nullopt;
    if (r.ec) return got;  // end of stream or reset: closed by the server
  }
}

void HttpConn::Close() {
  boost::system::error_code ec;
  // Close errors are ignored, so the destructor can call this after an explicit Close or a failed
  // connect.
  impl_->stream.socket().close(ec);
}

std::optional<HttpReply> HttpRequest(int port, std::string_view method, std::string_view path,
                                     const std::vector<std::string>& headers, std::string_view body) {
  HttpConn conn(port);
  if (!conn.connected()) return std::nullopt;
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // Content-Length is only added for a non-empty body. A test that needs it on an empty body must
  // pass it among the headers.
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!conn.Send(req)) return std::nullopt;
  return conn.Read(method == "HEAD");
}

}  // namespace testsupport
