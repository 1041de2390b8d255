// A one-shot HTTP/1.1 client for loopback: one GET, one deadline over the whole exchange,
// at most a given number of body bytes read. Connects to 127.0.0.1 directly; no proxy
// settings are ever consulted.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct ClientReply {
  int status = 0;
  std::string body;  // at most the limit given; the rest is never read
};

// GET path from 127.0.0.1:port. nullopt when anything fails or the deadline passes.
std::optional<ClientReply> GetLoopback(int port, std::string_view path, std::chrono::milliseconds limit,
                                       std::size_t bodyLimit);

}  // namespace http
