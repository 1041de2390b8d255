// The request and reply that handlers see, independent of the HTTP engine underneath.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Request {
  std::string method;  // exactly as sent ("GET", "post", ...)
  std::string target;  // the request target as sent ("/sign?x=1")
  std::string path;    // the decoded path of the target
  std::string query;   // the raw query after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // For a handler on a pool: fires when the client has closed its connection or the server
  // is stopping, so that a handler that waits (a PIN dialog, a token's lock) stops waiting
  // and gives up. A handler that runs inline answers at once and gets a token that never fires.
  std::stop_token cancel;

  // The first value of a header, matched without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets a header, replacing any earlier value of the same name (case-insensitive).
  void Set(std::string_view name, std::string_view value);
  std::string_view Get(std::string_view name) const;
};

// Writes exactly one reply for one request. Called from several threads at once.
using Handler = std::function<void(const Request&, Response&)>;

}  // namespace http
