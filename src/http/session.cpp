// A connection's life: wait for a request (the first from accept within the header limit,
// later ones without a limit), read its header and body each within its limit, run the
// handler on a pool thread while a read on the socket notices a client that leaves, write
// the reply within its limit, and on closing read for a little while what the client still
// sends, so that the close does not reset the connection before it has read the reply.
#include "http/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// The first read of a connection; the parser asks for more as it needs.
constexpr std::size_t kFirstRead = 1024;
// A buffer grown past this by a large request is given back once the request is done.
constexpr std::size_t kKeptBuffer = 16 * 1024;
// Room for a header block at its limit plus what may follow it in the same reads; a
// chunked trailer that outgrows it is refused like a header that is too large.
constexpr std::size_t kMaxBuffered = kMaxRequestHeader + 64 * 1024;
// What a client may send ahead while its handler runs; beyond it the engine stops reading
// (and so stops noticing that the client leaves) until the reply is written.
constexpr std::size_t kWatchBytes = 64 * 1024;
// How long a closing connection keeps reading what the client still sends.
constexpr auto kLingerLimit = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// "Mon, 02 Jan 2006 15:04:05 GMT", made at most once a second per thread.
const std::string& HttpDate() {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local sys_seconds made{};
  thread_local std::string text;
  const auto secs = floor<seconds>(system_clock::now());
  if (secs == made && !text.empty()) return text;
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  made = secs;
  text = out;
  return text;
}

bool IsHttpError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// A reply of the engine's own, in plain text.
Response PlainReply(int status, std::string_view text) {
  Response w;
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.body = std::string(text);
  return w;
}

// The limit for n bytes at the given rate after a first allowance.
std::chrono::milliseconds Allowance(std::chrono::milliseconds first, std::size_t n, std::size_t atOnce, std::size_t rate) {
  if (n <= atOnce || rate == 0) return first;
  return first + std::chrono::milliseconds((n - atOnce) * 1000 / rate);
}

// Puts a handler's reply into the message that is sent; false when the writer refuses a
// status or field (a value over its field size, a status outside 100-999).
bool Fill(bhttp::response<bhttp::string_body>& res, const Response& w) {
  try {
    res = {};
    res.version(11);
    if (w.status < 100 || w.status > 999) return false;
    res.result(static_cast<unsigned>(w.status));
    for (const auto& [name, value] : w.headers) res.insert(name, value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Session::Session(Core& core, tcp::socket sock)
    : core_(core), stream_(std::move(sock)), buffer_(kMaxBuffered), accepted_(steady::now()) {}

Session::~Session() {
  if (reserved_ != 0) core_.ReleaseBody(reserved_);
  core_.Forget(this);
}

template <class F>
void Session::Guard(const char* where, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    core_.LogOnce(Once::kSessionFault, "http: a connection failed in %s: %s (later ones are not logged)", where, e.what());
    CloseSocket();  // nothing more is queued for this session: it ends here
  } catch (...) {
    core_.LogOnce(Once::kSessionFault, "http: a connection failed in %s: %s (later ones are not logged)", where,
                  "unknown exception");
    CloseSocket();
  }
}

void Session::Start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Guard("start", [&] { self->ReadRequest(); }); });
}

void Session::Stop() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->cancel_.request_stop();
    if (self->phase_ != Phase::kHandling && self->phase_ != Phase::kWriting) self->CloseSocket();
  });
}

void Session::Evict() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::kHandling) return;  // it became busy meanwhile: the cap is passed by one
    self->core_.LogOnce(Once::kEvicted,
                        "http: at the connection cap, closed the connection longest without progress (later ones are not "
                        "logged)");
    self->CloseSocket();
  });
}

void Session::SetPhase(Phase p) {
  phase_ = p;
  since_.store(p == Phase::kHandling ? 0 : steady::now().time_since_epoch().count() | 1, std::memory_order_relaxed);
}

void Session::CloseSocket() {
  error_code ec;
  stream_.socket().close(ec);
}

void Session::Late(error_code ec, Once kind, const char* what) {
  if (ec == beast::error::timeout) {
    core_.LogOnce(kind, "http: closed a connection: %s in time (later ones are not logged)", what);
  }
  CloseSocket();
}

void Session::ReadRequest() {
  req_ = Request{};
  parser_.reset();
  if (reserved_ != 0) core_.ReleaseBody(std::exchange(reserved_, 0));
  if (buffer_.size() > 0) {  // a pipelined request is already here
    SetPhase(Phase::kReading);
    stream_.expires_after(core_.options.headerTimeout);
    ReadHeader();
    return;
  }
  if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
  SetPhase(Phase::kWaiting);
  if (core_.ShuttingDown()) return CloseSocket();
  // The first request's limit counts from accept, so a silent client is cut too; between
  // requests a connection waits without a limit (at the cap it is the first to go).
  if (first_) {
    stream_.expires_at(accepted_ + core_.options.headerTimeout);
  } else {
    stream_.expires_never();
  }
  stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](error_code ec, std::size_t n) {
    self->Guard("read", [&] {
      if (ec) return self->Late(ec, Once::kHeaderLate, "its request header did not arrive");
      self->buffer_.commit(n);
      self->SetPhase(Phase::kReading);
      if (!self->first_) self->stream_.expires_after(self->core_.options.headerTimeout);
      self->ReadHeader();
    });
  });
}

void Session::ReadHeader() {
  parser_.emplace(req_);
  // The parser's own bound is a little loose (where it stops depends on how the bytes
  // arrived); the exact limit is checked on the header it returns.
  parser_->header_limit(kMaxRequestHeader + 8);
  parser_->body_limit(kMaxRequestBody);
  bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t n) {
    self->Guard("header", [&] { self->OnHeader(ec, n); });
  });
}

void Session::OnHeader(error_code ec, std::size_t headerBytes) {
  stream_.expires_never();
  if (!ec && headerBytes > kMaxRequestHeader) ec = bhttp::error::header_limit;
  if (ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      if (req_.method.empty()) ScanHeaderLines(BufferText(), req_);
      return Refuse(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) return Refuse(413, "413 Request Entity Too Large");  // by Content-Length
    if (IsHttpError(ec)) return Refuse(400, "400 Bad Request");
    return Late(ec, Once::kHeaderLate, "its request header did not arrive");  // or the client went away
  }
  if (parser_->http_version() >= 11 && !parser_->has_host()) {
    return Refuse(400, "400 Bad Request: missing required Host header");
  }
  if (parser_->is_done()) return Dispatch();
  // The body's memory is promised before it is read: at its announced length, or at the
  // largest a chunked body may reach.
  const auto announced = parser_->content_length();
  const std::size_t expected = announced ? static_cast<std::size_t>(*announced) : kMaxRequestBody;
  if (!core_.ReserveBody(expected)) {
    core_.LogOnce(Once::kBodyBudget,
                  "http: refused a request whose body would pass the memory budget for bodies (later ones are not logged)");
    return Refuse(503, "503 Service Unavailable: too many requests are sending their bodies; try again");
  }
  reserved_ = expected;
  const auto& o = core_.options;
  stream_.expires_after(Allowance(o.bodyTimeout, expected, kBodyAtOnce, o.minBodyRate));
  if (parser_->http_version() >= 11 && parser_->expects_continue()) {
    asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](error_code wec, std::size_t) {
      self->Guard("continue", [&] { wec ? self->Late(wec, Once::kBodyLate, "its request body did not arrive") : self->ReadBody(); });
    });
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
    self->Guard("body", [&] { self->OnBody(ec); });
  });
}

void Session::OnBody(error_code ec) {
  stream_.expires_never();
  if (!ec) return Dispatch();
  req_.body.clear();
  if (ec == bhttp::error::body_limit) return Refuse(413, "413 Request Entity Too Large");
  if (ec == bhttp::error::buffer_overflow) return Refuse(431, "431 Request Header Fields Too Large");
  if (IsHttpError(ec)) return Refuse(400, "400 Bad Request");
  Late(ec, Once::kBodyLate, "its request body did not arrive");
}

std::string_view Session::BufferText() const {
  const auto data = buffer_.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

void Session::Dispatch() {
  if (!SplitTarget(req_.target, req_)) return Refuse(400, "400 Bad Request");
  bool blocking = false;
  if (core_.options.mayBlock) {
    try {
      blocking = core_.options.mayBlock(req_);
    } catch (...) {
      blocking = true;  // unsure: it must not hold up the quick ones
    }
  }
  cancel_ = std::stop_source{};
  if (core_.ShuttingDown()) cancel_.request_stop();  // a pipelined request read after the stop
  req_.cancel = cancel_.get_token();
  handled_ = false;
  peer_gone_ = false;
  SetPhase(Phase::kHandling);
  Pool& pool = blocking ? *core_.blocking : *core_.quick;
  auto task = [self = shared_from_this(), core = core_.shared_from_this()] { self->RunHandler(); };
  if (!pool.Submit(std::move(task))) {
    core_.LogOnce(Once::kQueueFull, "http: refused a request: every handler thread is busy and the queue is full (later "
                                    "ones are not logged)");
    return Refuse(503, "503 Service Unavailable: too many requests are waiting; try again later");
  }
  Watch();
}

// On a pool thread; the request is the handler's until the reply is back on the strand.
void Session::RunHandler() {
  Response w;
  const bool ok = Call(core_.handler, w);
  asio::post(stream_.get_executor(), [self = shared_from_this(), w = std::move(w), ok]() mutable {
    self->Guard("reply", [&] { self->OnHandled(std::move(w), ok); });
  });
}

// Reads while the handler runs: what a pipelining client sends goes into the buffer for
// later; the end of the connection fires the request's cancel.
void Session::Watch() {
  if (peer_gone_ || buffer_.size() >= kWatchBytes) return;
  watching_ = true;
  const std::size_t room = std::min<std::size_t>(4096, kWatchBytes - buffer_.size());
  stream_.socket().async_read_some(buffer_.prepare(room), asio::bind_executor(stream_.get_executor(), [self = shared_from_this()](error_code ec, std::size_t n) {
    self->Guard("watch", [&] { self->OnWatch(ec, n); });
  }));
}

void Session::OnWatch(error_code ec, std::size_t n) {
  watching_ = false;
  buffer_.commit(n);
  if (ec && ec != asio::error::operation_aborted) {
    peer_gone_ = true;
    cancel_.request_stop();
  }
  if (!handled_) {
    if (!ec) Watch();
    return;
  }
  Reply();
}

void Session::OnHandled(Response w, bool ok) {
  handled_ = true;
  reply_ = std::move(w);
  reply_ok_ = ok;
  if (watching_) {
    error_code ignored;
    stream_.socket().cancel(ignored);  // the watch ends, and then the reply goes
    return;
  }
  Reply();
}

void Session::Reply() {
  if (reserved_ != 0) core_.ReleaseBody(std::exchange(reserved_, 0));
  std::string().swap(req_.body);
  if (!reply_ok_) return Answer(PlainReply(500, "500 Internal Server Error"), /*refusal=*/true);
  Answer(std::move(reply_), /*refusal=*/false);
}

// An engine refusal: the request is not served and the connection closes after the reply.
void Session::Refuse(int status, std::string_view text) {
  if (req_.path.empty() && !req_.target.empty()) {
    Request scratch;
    if (SplitTarget(req_.target, scratch)) {
      req_.path = std::move(scratch.path);
      req_.query = std::move(scratch.query);
    }
  }
  Answer(PlainReply(status, text), /*refusal=*/true);
}

// Calls a handler. False when it failed with an exception (logged).
bool Session::Call(const Handler& handler, Response& w) {
  try {
    handler(req_, w);
    return true;
  } catch (const std::exception& e) {
    core_.Log("http: handler failed on %s %q: %s", req_.method, req_.path, e.what());
  } catch (...) {
    core_.Log("http: handler failed on %s %q: %s", req_.method, req_.path, "unknown exception");
  }
  return false;
}

// Writes the reply; a refusal first passes the refusal handler and always closes.
void Session::Answer(Response w, bool refusal) {
  if (refusal && core_.options.refusals) {
    Response seen = w;
    if (Call(core_.options.refusals, seen)) w = std::move(seen);
  }
  const bool keep = !refusal && !peer_gone_ && parser_ && parser_->is_done() && parser_->keep_alive() &&
                    !HasToken(w.Get("Connection"), "close") && !core_.ShuttingDown();
  const unsigned version = parser_ && parser_->http_version() == 10 ? 10 : 11;
  const bool head = req_.method == "HEAD";
  Write(std::move(w), keep, version, head);
}

void Session::Write(Response w, bool keep, unsigned version, bool head) {
  SetPhase(Phase::kWriting);
  keep_ = keep;
  res_.emplace();
  if (!Fill(*res_, w)) {
    // A reply the writer cannot send becomes a refusal of the engine's own (through the
    // refusal handler, so that a page sees it), or a bare one when that cannot be sent either.
    core_.LogOnce(Once::kBadReply, "http: a reply to %s %q could not be sent (status %d); sent 500 instead (later ones "
                                   "are not logged)", req_.method, req_.path, w.status);
    keep_ = false;
    w = PlainReply(500, "500 Internal Server Error: the reply could not be sent");
    if (core_.options.refusals) {
      Response seen = w;
      if (Call(core_.options.refusals, seen) && Fill(*res_, seen)) w = std::move(seen);
    }
    if (!Fill(*res_, w)) return CloseSocket();
  }
  if (res_->find(bhttp::field::date) == res_->end()) res_->set(bhttp::field::date, HttpDate());
  const unsigned status = res_->result_int();
  const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (bodyless) {
    res_->erase(bhttp::field::content_length);
  } else {
    res_->content_length(w.body.size());
  }
  res_->keep_alive(keep_);
  if (keep_ && version == 10) res_->set(bhttp::field::connection, "keep-alive");
  const std::size_t size = head || bodyless ? 0 : w.body.size();
  if (!head && !bodyless) res_->body() = std::move(w.body);

  const auto& o = core_.options;
  stream_.expires_after(Allowance(o.writeTimeout, size, kBodyAtOnce, o.minBodyRate));
  serializer_.emplace(*res_);
  auto done = [self = shared_from_this()](error_code ec, std::size_t) { self->Guard("write", [&] { self->OnWritten(ec); }); };
  if (head || bodyless) {
    bhttp::async_write_header(stream_, *serializer_, std::move(done));
  } else {
    bhttp::async_write(stream_, *serializer_, std::move(done));
  }
}

void Session::OnWritten(error_code ec) {
  stream_.expires_never();
  serializer_.reset();
  res_.reset();
  if (ec) return Late(ec, Once::kReplyLate, "its reply was not read");
  first_ = false;
  if (!keep_ || core_.ShuttingDown()) return Linger();
  ReadRequest();
}

// Our side is done: half-close and read what the client still sends for a little while.
void Session::Linger() {
  SetPhase(Phase::kLingering);
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return CloseSocket();
  buffer_.clear();
  buffer_.shrink_to_fit();
  stream_.expires_after(kLingerLimit);
  Drain();
}

void Session::Drain() {
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
    self->Guard("linger", [&] {
      self->drained_ += n;
      if (ec || self->drained_ >= kLingerBytes) return self->CloseSocket();
      self->Drain();
    });
  });
}

}  // namespace http
