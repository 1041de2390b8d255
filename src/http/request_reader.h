// Reads requests out of the bytes one connection receives: the header within its size
// limit, then the body within its own. What a request holds while it arrives (the buffer,
// its header fields, its body) is charged, beyond the connection's allowance, to the memory
// all connections share, as the bytes arrive: a client that only announces a body spends
// nothing. Knows nothing of sockets, so that any split of the bytes can be tried on it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/core.h"
#include "http/message.h"
#include "http/request_parser.h"

namespace http {

class RequestReader {
 public:
  explicit RequestReader(MemoryBudget& memory);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  enum class Progress {
    kNeedMore,  // read more bytes into Room, then Advance again
    kBodyNext,  // the header is complete and a body is to come (said once per request)
    kComplete,  // request() holds the whole request
    kRefused,   // refusal() says how to answer; nothing more is read from the connection
  };
  struct Refusal {
    int status = 0;
    std::string_view text;
  };

  // Starts the next request: bytes already received after the last one are its beginning.
  // What the last one held goes back; a buffer grown past the allowance is cut to those bytes.
  void Next();
  // Room for the next read at the end of the buffer, paid for before it is taken: a small
  // one for a new request, then as much again as the request holds (so that a large one
  // grows by doubling) up to 16 KiB, never more than the rest of an announced body. Empty
  // when the buffer is full or the memory cannot be had: Advance then refuses.
  boost::asio::mutable_buffer Room() { return Room(NextRead()); }
  // Room for up to n more bytes, likewise.
  boost::asio::mutable_buffer Room(std::size_t n);
  void Received(std::size_t n) { buffer_.commit(n); }
  Progress Advance();

  // Received bytes not yet read into a request (the next request's beginning).
  std::size_t Buffered() const { return buffer_.size(); }
  bool Started() const { return parser_ && parser_->got_some(); }
  Request& request() { return req_; }
  const Refusal& refusal() const { return refusal_; }
  // After the header: the body's announced length, or the most a chunked one may reach.
  std::size_t ExpectedBody() const;
  bool ExpectsContinue() const { return parser_ && parser_->http_version() >= 11 && parser_->expects_continue(); }
  // After a complete request: whether the client asked to keep the connection, and its version.
  bool KeepAlive() const { return parser_ && parser_->is_done() && parser_->keep_alive(); }
  unsigned Version() const { return parser_ && parser_->http_version() == 10 ? 10 : 11; }

  // The request's body has been used: its memory goes back.
  void DropBody();
  // Everything the last request held goes back, the buffer too unless it holds the
  // beginning of the next one (Discard's first step).
  void Release();
  // Closing: everything goes back, the buffer with whatever it still holds.
  void Discard();

 private:
  Progress Refuse(int status, std::string_view text);
  std::size_t NextRead() const;
  // Brings the charge up (or down) to what is held now; false, and nothing taken, when the
  // memory cannot be had.
  [[nodiscard]] bool Charge(std::size_t held);
  // Brings the charge down to what is held now, after the request let go of something.
  void Refund();
  // Gives n bytes of the charge back, and memory to the system when the shared memory has
  // fallen far enough.
  void GiveBack(std::size_t n);
  std::size_t Held(std::size_t bufferCapacity) const;

  MemoryBudget& memory_;
  std::size_t charged_ = 0;  // taken from memory_
  boost::beast::flat_buffer buffer_;
  Request req_;
  std::optional<RequestParser> parser_;
  std::size_t headerBytes_ = 0;
  bool bodyNextSaid_ = false;
  Refusal refusal_;
};

}  // namespace http
