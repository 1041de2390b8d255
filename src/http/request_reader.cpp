#include "http/request_reader.h"

#include <algorithm>
#include <utility>

#include <boost/beast/http/error.hpp>

#include "http/listener.h"
#include "http/server.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;

// Room for a header block at its limit plus what may follow it in the same reads; a
// chunked trailer that outgrows it is refused like a header that is too large.
constexpr std::size_t kMaxBuffered = kMaxRequestHeader + 64 * 1024;

bool IsHttpError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

RequestReader::RequestReader(MemoryBudget& memory) : memory_(memory), buffer_(kMaxBuffered) {}

// Everything goes back, the memory first, so that what goes back to the system includes it.
RequestReader::~RequestReader() { Discard(); }

void RequestReader::GiveBack(std::size_t n) {
  if (memory_.Give(n)) ReturnFreeMemory();
}

void RequestReader::Next() {
  parser_.reset();
  req_ = Request{};
  headerBytes_ = 0;
  bodyNextSaid_ = false;
  refusal_ = {};
  // The parser's own bound is a little loose (where it stops depends on how the bytes
  // arrived); the exact limit is checked on the header it returns.
  parser_.emplace(req_);
  parser_->header_limit(static_cast<std::uint32_t>(kMaxRequestHeader + 8));
  parser_->body_limit(kMaxRequestBody);
  // A buffer grown past the allowance for a large request is cut to the bytes it still holds
  // (none, or the next request's beginning), so that a kept connection waiting for its next
  // request holds no shared memory. One within the allowance stays, costing nothing.
  if (buffer_.capacity() > kRequestAllowance) buffer_.shrink_to_fit();
  Refund();
}

std::size_t RequestReader::Held(std::size_t bufferCapacity) const {
  return bufferCapacity + headerBytes_ + req_.body.capacity();
}

void RequestReader::Refund() {
  const std::size_t held = Held(buffer_.capacity());
  const std::size_t owed = held > kRequestAllowance ? held - kRequestAllowance : 0;
  if (owed >= charged_) return;
  GiveBack(charged_ - owed);
  charged_ = owed;
}

bool RequestReader::Charge(std::size_t held) {
  const std::size_t owed = held > kRequestAllowance ? held - kRequestAllowance : 0;
  if (owed > charged_) {
    if (!memory_.Take(owed - charged_)) return false;
  } else if (owed < charged_) {
    GiveBack(charged_ - owed);
  }
  charged_ = owed;
  return true;
}

std::size_t RequestReader::NextRead() const {
  // The first read of a request, and the most one read takes.
  constexpr std::size_t kFirstRead = 512;
  constexpr std::size_t kLargestRead = 16 * 1024;
  std::size_t n = std::clamp(buffer_.size() + headerBytes_ + req_.body.size(), kFirstRead, kLargestRead);
  if (parser_ && parser_->is_header_done()) {
    if (const auto rest = parser_->content_length_remaining()) {
      n = std::min<std::size_t>(n, std::max<std::uint64_t>(*rest, 1));
    }
  }
  return n;
}

boost::asio::mutable_buffer RequestReader::Room(std::size_t n) {
  const std::size_t size = buffer_.size();
  n = std::min(n, kMaxBuffered - size);
  if (n == 0) return {};  // full: Advance refuses what does not fit
  // The capacity the buffer will have (flat_buffer doubles what it holds when it grows),
  // paid for before it is allocated.
  const std::size_t capacity = buffer_.capacity();
  const std::size_t grown = capacity - size >= n ? capacity : std::min(kMaxBuffered, std::max(2 * size, size + n));
  if (!Charge(Held(grown))) {
    Refuse(503, "too many large requests are arriving at once; try again later");
    return {};
  }
  return buffer_.prepare(n);
}

RequestReader::Progress RequestReader::Refuse(int status, std::string_view text) {
  refusal_ = {status, text};
  return Progress::kRefused;
}

RequestReader::Progress RequestReader::Advance() {
  if (refusal_.status != 0) return Progress::kRefused;
  for (;;) {
    if (parser_->is_done()) return Progress::kComplete;
    const bool inHeader = !parser_->is_header_done();
    boost::system::error_code ec;
    const std::size_t used = buffer_.size() == 0 ? 0 : parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (inHeader) headerBytes_ += used;
    if (ec == bhttp::error::need_more || (!ec && used == 0 && !parser_->is_done())) {
      if (buffer_.size() >= kMaxBuffered) {
        if (req_.method.empty()) {
          const auto data = buffer_.data();
          ScanHeaderLines({static_cast<const char*>(data.data()), data.size()}, req_);
        }
        return Refuse(431, "request header too large");
      }
      return Progress::kNeedMore;
    }
    if (ec == bhttp::error::header_limit) {
      if (req_.method.empty()) {
        const auto data = buffer_.data();
        ScanHeaderLines({static_cast<const char*>(data.data()), data.size()}, req_);
      }
      return Refuse(431, "request header too large");
    }
    if (ec == bhttp::error::body_limit) {
      req_.body.clear();
      return Refuse(413, "request body too large");
    }
    if (ec) {
      req_.body.clear();
      return Refuse(400, IsHttpError(ec) ? "malformed request" : "the request could not be read");
    }
    if (!Charge(Held(buffer_.capacity()))) {
      req_.body.clear();
      return Refuse(503, "too many large requests are arriving at once; try again later");
    }
    if (inHeader && parser_->is_header_done()) {
      if (headerBytes_ > kMaxRequestHeader) return Refuse(431, "request header too large");
      if (parser_->http_version() >= 11 && !parser_->has_host()) return Refuse(400, "missing Host header");
      if (!SplitTarget(req_.target, req_)) return Refuse(400, "malformed request target");
      parser_->eager(true);
      if (!parser_->is_done() && !bodyNextSaid_) {
        bodyNextSaid_ = true;
        return Progress::kBodyNext;
      }
    }
  }
}

std::size_t RequestReader::ExpectedBody() const {
  if (!parser_ || !parser_->is_header_done()) return 0;
  const auto announced = parser_->content_length();
  return announced ? static_cast<std::size_t>(*announced) : kMaxRequestBody;
}

void RequestReader::DropBody() {
  std::string().swap(req_.body);
  Refund();
}

void RequestReader::Release() {
  parser_.reset();
  req_ = Request{};
  headerBytes_ = 0;
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  Refund();
}

void RequestReader::Discard() {
  buffer_.clear();
  Release();
}

}  // namespace http
