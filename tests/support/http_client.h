// A raw HTTP/1.1 client for engine and binding tests: sends exactly the bytes a test gives
// and reads replies one at a time, with a generous safety deadline so a fault cannot hang
// the suite.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string_view Header(std::string_view name) const;  // first value, any case; empty when absent
  bool HasHeader(std::string_view name) const;
};

class HttpConn {
 public:
  explicit HttpConn(int port, std::chrono::milliseconds safety = std::chrono::seconds(10));
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool connected() const;
  bool Send(std::string_view bytes);
  // One reply; for a reply to HEAD pass head so that no body is expected. nullopt when the
  // connection ends or the bytes are not a reply.
  std::optional<HttpReply> Read(bool head = false);
  // Reads until the server closes; the bytes received on the way. nullopt when the safety
  // deadline passed first.
  std::optional<std::string> ReadUntilClosed();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection: "METHOD path HTTP/1.1" with a Host header, the extra
// header lines given (each "Name: value") and the body.
std::optional<HttpReply> HttpRequest(int port, std::string_view method, std::string_view path,
                                     const std::vector<std::string>& headers = {}, std::string_view body = {});

}  // namespace testsupport
