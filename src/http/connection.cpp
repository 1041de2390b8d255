// A connection's life: wait for a request (the first from accept within the header limit,
// later ones within the idle limit), read its header and body each within its limit, run
// the handler where the application placed it, and write the reply within its limit. A
// reply goes at once on the non-blocking socket and waits only for what the socket does
// not take, so that a request that arrives whole and its small reply cost one read and one
// write.
#include "http/connection.h"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/write.hpp>

#include "http/reply.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using error_code = boost::system::error_code;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

Connection::Connection(Core& core, IoContext& io, Socket sock)
    : core_(core),
      io_(io),
      socket_(std::move(sock)),
      timer_(io.ioc.get_executor()),
      reader_(core.requestMemory),
      accepted_(steady::now()),
      phaseBegan_(accepted_) {}

Connection::~Connection() { core_.Forget(*this); }

void Connection::Fail(Step step, const error_code& ec, std::string_view fault) {
  if (!fault.empty()) {
    static constexpr const char* kSteps[] = {"start", "idle", "header", "body", "handler", "watch", "reply", "linger"};
    core_.LogOnce(Once::kConnectionFault, "http: a connection failed in %s: %s (later ones are not logged)",
                  kSteps[static_cast<int>(step)], fault);
  } else if (ec == beast::error::timeout) {
    switch (step) {
      case Step::kStart:
      case Step::kHeader:
        core_.LogOnce(Once::kHeaderLate,
                      "http: closed a connection: its request header did not arrive in time "
                      "(later ones are not logged)");
        break;
      case Step::kBody:
        core_.LogOnce(Once::kBodyLate,
                      "http: closed a connection: its request body did not arrive in time (later ones are not logged)");
        break;
      case Step::kReply:
        core_.LogOnce(Once::kReplyLate,
                      "http: closed a connection: its reply was not read in time (later ones are not logged)");
        break;
      default:
        break;  // idle past its limit, or a lingering close: the end of a connection like any other
    }
  }
  Close();
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;  // a socket that is already gone is as good as closed
  socket_.close(ignored);
  ClearDeadline();
  timer_.cancel();
}

void Connection::SetPhase(Phase p, steady::time_point began) {
  phase_.store(p, std::memory_order_relaxed);
  phaseBegan_.store(began, std::memory_order_relaxed);
}

void Connection::SetDeadline(steady::time_point at, Step step) {
  deadline_ = at;
  deadlineStep_ = step;
  if (timerOut_ && armedFor_ <= at) return;  // it fires first and then waits on for this one
  armedFor_ = at;
  timer_.expires_at(at);  // a wait that was out ends as aborted; it belongs to an older generation
  timerOut_ = true;
  timer_.async_wait([self = shared_from_this(), g = ++timerGeneration_](const error_code& ec) {
    self->Guard(Step::kIdle, [&] { self->OnTimer(ec, g); });
  });
}

void Connection::OnTimer(const error_code& ec, std::uint64_t generation) {
  if (generation != timerGeneration_) return;
  timerOut_ = false;
  if (ec || closed_ || deadline_ == steady::time_point::max()) return;
  if (steady::now() < deadline_) return SetDeadline(deadline_, deadlineStep_);
  Fail(deadlineStep_, beast::error::timeout);
}

void Connection::Start() {
  Guard(Step::kStart, [&] {
    error_code ec;
    if (socket_.non_blocking(true, ec); ec) return Fail(Step::kStart, ec);
    WaitForRequest();
  });
}

void Connection::CloseForShutdown() {
  asio::post(io_.ioc, [self = shared_from_this()] {
    self->cancel_.request_stop();
    const Phase p = self->phase_.load(std::memory_order_relaxed);
    if (p != Phase::kHandling && p != Phase::kWriting) self->Close();
  });
}

void Connection::CloseToMakeRoom() {
  asio::post(io_.ioc, [self = shared_from_this()] {
    if (self->Handling()) {  // its handler began meanwhile: the cap is passed by one until it ends
      self->core_.Unchoose(*self);
      return;
    }
    if (self->closed_) return;
    self->core_.LogOnce(Once::kEvicted, "http: at the connection cap, closed the connection longest without progress "
                                        "(later ones are not logged)");
    self->Close();
  });
}

void Connection::WaitForRequest(steady::time_point since) {
  reader_.Next();
  if (reader_.Buffered() > 0) {  // a pipelined request is already here, or the watch read ahead
    // Its header limit counts from now, as if its first byte had just come.
    const steady::time_point now = steady::now();
    SetPhase(Phase::kReading, now);
    SetDeadline(now + core_.options.headerTimeout, Step::kHeader);
    return Advance();
  }
  if (core_.ShuttingDown()) return Close();
  SetPhase(Phase::kWaiting, since);
  // The first request's limit counts from accept, so a silent client is cut too; between
  // requests a connection waits up to the idle limit.
  if (first_) {
    SetDeadline(accepted_ + core_.options.headerTimeout, Step::kHeader);
  } else {
    SetDeadline(steady::now() + core_.options.idleTimeout, Step::kIdle);
  }
  ReadMore();
}

void Connection::ReadMore() {
  const Step step = reader_.Started() ? Step::kHeader : Step::kIdle;
  // Between requests the read is small, so that an idle connection holds little. Asio reads
  // at once when bytes may be there, and otherwise waits for them without a call of its own.
  const auto room = reader_.Room();
  if (room.size() == 0) return Advance();  // it refuses
  socket_.async_read_some(room, [self = shared_from_this(), step](const error_code& ec, std::size_t n) {
    self->Guard(step, [&] { self->OnRead(ec, n); });
  });
}

void Connection::OnRead(const error_code& ec, std::size_t n) {
  if (closed_) return;
  if (ec) return Fail(reader_.Started() ? Step::kHeader : Step::kIdle, ec);
  reader_.Received(n);
  if (phase_.load(std::memory_order_relaxed) == Phase::kWaiting) {
    SetPhase(Phase::kReading);
    // A later request's header limit counts from its first byte.
    if (!first_) SetDeadline(steady::now() + core_.options.headerTimeout, Step::kHeader);
  }
  Advance();
}

void Connection::Advance() {
  switch (reader_.Advance()) {
    case RequestReader::Progress::kNeedMore:
      return ReadMore();
    case RequestReader::Progress::kBodyNext:
      return BeginBody();
    case RequestReader::Progress::kComplete:
      ClearDeadline();
      return Dispatch();
    case RequestReader::Progress::kRefused:
      ClearDeadline();
      if (reader_.refusal().status == 503) {
        core_.LogOnce(Once::kRequestMemory, "http: refused a request: the memory for requests being received is spent "
                                            "(later ones are not logged)");
      }
      return Refuse(reader_.refusal().status, reader_.refusal().text);
  }
}

void Connection::BeginBody() {
  const auto& o = core_.options;
  const auto allowed = Allowance(o.bodyTimeout, reader_.ExpectedBody(), kBodyAtOnce, o.minBodyRate);
  SetDeadline(steady::now() + allowed, Step::kBody);
  if (!reader_.ExpectsContinue() || reader_.Buffered() > 0) return Advance();
  error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(kContinue), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return Fail(Step::kBody, ec);
  if (n == kContinue.size()) return Advance();
  auto sent = [self = shared_from_this()](const error_code& wec, std::size_t) {
    self->Guard(Step::kBody, [&] { wec ? self->Fail(Step::kBody, wec) : self->Advance(); });
  };
  asio::async_write(socket_, asio::buffer(kContinue.substr(n)), std::move(sent));
}

void Connection::Dispatch() {
  Request& req = reader_.request();
  Runs runs = Runs::kInline;
  if (core_.options.placement) {
    try {
      runs = core_.options.placement(req);
    } catch (...) {
      runs = Runs::kBlocking;  // unsure: it must hold up no one
    }
  }
  if (runs == Runs::kInline) {
    Response w;
    replyOk_ = Call(core_.handler, w);
    reply_ = std::move(w);
    return Reply();
  }
  cancel_ = std::stop_source{};
  if (core_.ShuttingDown()) cancel_.request_stop();  // a pipelined request read after the stop
  req.cancel = cancel_.get_token();
  handled_ = false;
  peerGone_ = false;
  SetPhase(Phase::kHandling);
  Pool& pool = runs == Runs::kSlow ? core_.slow : core_.blocking;
  // The task holds the core too (the engine may be let go while the handler runs), and the
  // connection must go before it: a pair lets go of its second member first.
  auto task = [held = std::pair(core_.shared_from_this(), shared_from_this())] { held.second->RunHandler(); };
  if (!pool.Submit(std::move(task))) {
    core_.LogOnce(Once::kQueueFull,
                  "http: refused a request: every handler thread is busy and the queue is full "
                  "(later ones are not logged)");
    return Refuse(503, "too many requests are waiting; try again later");
  }
  Watch();
}

// On a pool thread; the request is the handler's until the reply is back on the connection's thread.
void Connection::RunHandler() {
  Response w;
  const bool ok = Call(core_.handler, w);
  asio::post(io_.ioc, [self = shared_from_this(), w = std::move(w), ok]() mutable {
    self->Guard(Step::kHandler, [&] { self->OnHandled(std::move(w), ok); });
  });
}

void Connection::OnHandled(Response w, bool ok) {
  handled_ = true;
  reply_ = std::move(w);
  replyOk_ = ok;
  if (watching_) {
    error_code ignored;  // a socket already closed has no read out
    socket_.cancel(ignored);  // the watch ends, and then the reply goes
    return;
  }
  Reply();
}

void Connection::Reply() {
  reader_.DropBody();
  if (!replyOk_) return Answer(EngineRefusal(500, "the request could not be handled"), /*refusal=*/true);
  Answer(std::move(reply_), /*refusal=*/false);
}

// An engine refusal: the request is not served and the connection closes after the reply.
void Connection::Refuse(int status, std::string_view text) {
  Request& req = reader_.request();
  if (req.path.empty() && !req.target.empty()) {
    Request scratch;
    if (SplitTarget(req.target, scratch)) {
      req.path = std::move(scratch.path);
      req.query = std::move(scratch.query);
    }
  }
  Answer(EngineRefusal(status, text), /*refusal=*/true);
}

// Calls a handler. False when it failed with an exception (logged).
bool Connection::Call(const Handler& handler, Response& w) {
  const Request& req = reader_.request();
  try {
    handler(req, w);
    return true;
  } catch (const std::exception& e) {
    core_.Log("http: handler failed on %s %q: %s", req.method, req.path, e.what());
  } catch (...) {
    core_.Log("http: handler failed on %s %q: %s", req.method, req.path, "unknown exception");
  }
  return false;
}

// Writes the reply; a refusal first passes the refusal handler and always closes.
void Connection::Answer(Response w, bool refusal) {
  if (refusal && core_.options.refusals) {
    Response seen = w;
    if (Call(core_.options.refusals, seen)) w = std::move(seen);
  }
  const bool keep = !refusal && !peerGone_ && reader_.KeepAlive() && !HasToken(w.Get("Connection"), "close") &&
                    !core_.ShuttingDown();
  Write(std::move(w), keep);
}

void Connection::Write(Response w, bool keep) {
  if (closed_) return;
  SetPhase(Phase::kWriting);
  const Request& req = reader_.request();
  out_ = std::make_unique<Outgoing>();
  out_->keep = keep;
  auto& res = out_->res;
  if (!Fill(res, w)) {
    // A reply the writer cannot send becomes a refusal of the engine's own (through the
    // refusal handler, so that a page sees it), or a bare one when that cannot be sent either.
    core_.LogOnce(Once::kBadReply, "http: a reply to %s %q could not be sent (status %d); sent 500 instead (later ones "
                                   "are not logged)", req.method, req.path, w.status);
    out_->keep = false;
    w = EngineRefusal(500, "the reply could not be sent");
    if (core_.options.refusals) {
      Response seen = w;
      if (Call(core_.options.refusals, seen) && Fill(res, seen)) w = std::move(seen);
    }
    if (!Fill(res, w)) return Close();
  }
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, HttpDate());
  const unsigned status = res.result_int();
  const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  const bool head = req.method == "HEAD";
  if (bodyless) {
    res.erase(bhttp::field::content_length);
  } else {
    res.content_length(w.body.size());
  }
  res.keep_alive(out_->keep);
  const unsigned version = reader_.Version();
  if (out_->keep && version == 10) res.set(bhttp::field::connection, "keep-alive");
  const std::size_t size = head || bodyless ? 0 : w.body.size();
  if (!head && !bodyless) res.body() = std::move(w.body);
  out_->headOnly = head || bodyless;
  out_->serializer.emplace(res);

  // What the socket takes at once goes now; the rest waits for it within the reply's limit.
  // A reply that went at once went when its writing began: the client may have read it and
  // moved on before this thread marks the wait for the next request, and the connection idle
  // longest must still be the one that answered first.
  const steady::time_point began = PhaseBegan();
  error_code ec;
  if (out_->headOnly) {
    bhttp::write_header(socket_, *out_->serializer, ec);
  } else {
    bhttp::write(socket_, *out_->serializer, ec);
  }
  if (ec != asio::error::would_block && ec != asio::error::try_again) return OnWritten(ec, began);
  const auto& o = core_.options;
  SetDeadline(steady::now() + Allowance(o.writeTimeout, size, kBodyAtOnce, o.minBodyRate), Step::kReply);
  auto done = [self = shared_from_this()](const error_code& wec, std::size_t) {
    self->Guard(Step::kReply, [&] { self->OnWritten(wec, steady::now()); });
  };
  if (out_->headOnly) {
    bhttp::async_write_header(socket_, *out_->serializer, std::move(done));
  } else {
    bhttp::async_write(socket_, *out_->serializer, std::move(done));
  }
}

void Connection::OnWritten(const error_code& ec, steady::time_point sent) {
  if (closed_) return;
  ClearDeadline();
  const bool keep = out_ && out_->keep;
  out_.reset();
  if (ec) return Fail(Step::kReply, ec);
  first_ = false;
  if (!keep || core_.ShuttingDown()) return Linger();
  WaitForRequest(sent);
}

}  // namespace http
