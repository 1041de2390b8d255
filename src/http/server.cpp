// One io_context holds every connection: a Session per connection on a strand of its own,
// asynchronous reads with the header limit as a stream expiry, and the handler called on
// the I/O thread that read the request. A handler may block for minutes (a PIN dialog), so
// the I/O threads form a pool that grows: when handlers hold every thread but the last
// free one for more than a moment, the thread in Serve starts another, and threads beyond
// the base pool retire once their handler returns. Short handlers (the usual case) thus
// run where their request was read, with no hand-over. An idle connection costs its socket
// and a small object; no thread is ever tied to a connection.
#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/format.h"
#include "http/request_parser.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using error_code = boost::system::error_code;


// Threads that turn the context when no handler runs; the pool never has fewer than
// kSpareThreads of them free while handlers run.
constexpr std::ptrdiff_t kBaseThreads = 2;
constexpr std::ptrdiff_t kSpareThreads = 1;
// How long handlers may hold the spare thread before the pool grows.
constexpr auto kGrowAfter = std::chrono::milliseconds(2);
// The first read of a connection; the parser asks for more as it needs.
constexpr std::size_t kFirstRead = 1024;
// A buffer grown past this by a large request is given back once the request is done.
constexpr std::size_t kKeptBuffer = 16 * 1024;
// Room for a header block at its limit plus what may follow it in the same reads; a
// chunked trailer that outgrows it is refused like a header that is too large.
constexpr std::size_t kMaxBuffered = kMaxRequestHeader + 64 * 1024;
// How long a closing connection keeps reading what the client still sends, so that the
// close does not reset the connection before the client has read our last reply.
constexpr auto kLingerLimit = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;
// So many connections at once that their memory is given back once they are all gone.
constexpr std::size_t kCrowd = 256;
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

// Errors after which accepting goes on after a pause: the system is short of something
// for a moment, or a client gave up before it was accepted.
bool Temporary(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::try_again ||
         ec == asio::error::connection_reset;
}

// A reply of the engine's own, in plain text.
Response PlainReply(int status, std::string_view text) {
  Response w;
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.body = std::string(text);
  return w;
}

class Session;

}  // namespace

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Handler handler;
  ServerOptions options;
  std::size_t cap = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool serve_called = false;
  bool shutting_down = false;
  std::optional<base::Error> accept_failure;
  // Every live session, for shutdown and for making room at the cap.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::size_t peak = 0;  // the most sessions at once since the memory was last given back
  // The I/O threads by number. A retiring thread moves its own handle to `finished`; the
  // next thread start or the shutdown joins those. None is ever left detached while the
  // server can still join it.
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::thread> finished;
  std::uint64_t next_thread = 0;
  bool released = false;  // the server object is gone; no thread starts any more
  // Threads in the run loop that are not inside a handler, and those that are.
  std::atomic<std::ptrdiff_t> free_threads{0};
  std::atomic<std::size_t> handler_threads{0};
  // Set when a handler took the last spare thread; Serve looks, and grows the pool.
  std::atomic<bool> starving{false};

  // Declared last: destroyed first, while everything its pending handlers touch still lives.
  // Several threads run this context: the default concurrency hint, so a thread that takes one
  // completion wakes another for the next (a hint of 1 would leave them asleep behind a
  // handler that blocks).
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer pause{accept_strand};
  std::chrono::milliseconds delay{0};

  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down;
  }

  void Log(std::string_view format, std::string_view method, std::string_view path, std::string_view what) {
    try {
      options.logf(format, method, path, what);
    } catch (...) {
      // a log sink that fails loses its line, nothing more
    }
  }

  // Threads still running when the last owner lets go are past joining: a handler of
  // theirs outlived every shutdown limit, and the thread is ending on its own.
  ~Core() {
    work.reset();
    for (auto& [number, t] : threads) t.detach();
    for (auto& t : finished) t.detach();
  }

  // Starts one more I/O thread; mu held. The new thread counts as free from now on.
  void StartThreadLocked();
  // Before and after a handler call on an I/O thread. After: true when this thread is one
  // too many and leaves the pool.
  void EnterHandler();
  bool LeaveHandler();

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket sock);
  void Admit(tcp::socket sock);
  void Forget(Session* s);
};

namespace {

using Core = HttpServer::Core;

thread_local bool tl_retire = false;

// Sessions and the accept loop refer to the core by plain reference: the core outlives the
// context whose handlers hold them, and every I/O thread holds the core.
void RunThread(const std::shared_ptr<Core>& core, std::uint64_t number) {
  tl_retire = false;
  for (;;) {
    try {
      if (core->ioc.run_one() == 0) break;  // stopped
    } catch (...) {
      // A completion that failed outright: its session is dropped with it; the rest go on.
    }
    if (tl_retire) break;
  }
  std::lock_guard lock(core->mu);
  if (auto it = core->threads.find(number); it != core->threads.end()) {
    core->finished.push_back(std::move(it->second));
    core->threads.erase(it);
  }
  core->cv.notify_all();
}

void JoinAll(std::vector<std::thread> threads) {
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    if (t.joinable()) t.detach();  // only this thread's own handle: it is ending anyway
  }
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, tcp::socket sock)
      : core_(core), stream_(std::move(sock)), buffer_(kMaxBuffered), accepted_(steady::now()) {}
  ~Session() { core_.Forget(this); }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Guard([&] { self->ReadRequest(); }); });
  }

  // Closes the connection unless a handler runs or its reply is being written (shutdown);
  // with onlyIdle, only when it waits for a request (making room at the cap).
  void Interrupt(bool onlyIdle) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), onlyIdle] {
      const bool idle = self->phase_ == Phase::kWaiting;
      const bool reading = self->phase_ == Phase::kReading || self->phase_ == Phase::kLingering;
      if (idle || (!onlyIdle && reading)) self->CloseSocket();
    });
  }

  // Nanoseconds of the steady clock since the connection began to wait for a request; 0
  // while it does anything else. Read by the admission without the strand.
  std::int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }

 private:
  enum class Phase { kWaiting, kReading, kHandling, kWriting, kLingering };

  template <class F>
  void Guard(F&& f) {
    try {
      f();
    } catch (...) {
      CloseSocket();  // nothing more is queued for this session: it ends here
    }
  }

  void SetPhase(Phase p) {
    phase_ = p;
    idle_since_.store(p == Phase::kWaiting ? steady::now().time_since_epoch().count() | 1 : 0,
                      std::memory_order_relaxed);
  }

  void CloseSocket() {
    error_code ec;
    stream_.socket().close(ec);
  }

  std::chrono::milliseconds limit() const { return core_.options.headerTimeout; }

  void ReadRequest() {
    req_ = Request{};
    parser_.reset();
    if (buffer_.size() > 0) {  // a pipelined request is already here
      SetPhase(Phase::kReading);
      stream_.expires_after(limit());
      ReadHeader();
      return;
    }
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    SetPhase(Phase::kWaiting);
    if (core_.ShuttingDown()) return CloseSocket();
    // The first request's limit counts from accept, so a silent client is cut too; between
    // requests a connection waits without a limit.
    if (first_) {
      stream_.expires_at(accepted_ + limit());
    } else {
      stream_.expires_never();
    }
    stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->Guard([&] {
        if (ec) return self->CloseSocket();
        self->buffer_.commit(n);
        self->SetPhase(Phase::kReading);
        if (!self->first_) self->stream_.expires_after(self->limit());
        self->ReadHeader();
      });
    });
  }

  void ReadHeader() {
    parser_.emplace(req_);
    // The parser's own bound is a little loose (where it stops depends on how the bytes
    // arrived); the exact limit is checked on the header it returns.
    parser_->header_limit(kMaxRequestHeader + 8);
    parser_->body_limit(kMaxRequestBody);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t n) {
      self->Guard([&] { self->OnHeader(ec, n); });
    });
  }

  void OnHeader(error_code ec, std::size_t headerBytes) {
    stream_.expires_never();
    if (!ec && headerBytes > kMaxRequestHeader) ec = bhttp::error::header_limit;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        if (req_.method.empty()) ScanHeaderLines(BufferText(), req_);
        return Refuse(431, "431 Request Header Fields Too Large");
      }
      if (ec == bhttp::error::body_limit) return Refuse(413, "413 Request Entity Too Large");  // by Content-Length
      if (IsHttpError(ec)) return Refuse(400, "400 Bad Request");
      return CloseSocket();  // the limit, or the client went away: closed without a reply
    }
    if (parser_->http_version() >= 11 && !parser_->has_host()) {
      return Refuse(400, "400 Bad Request: missing required Host header");
    }
    if (parser_->is_done()) return Dispatch();
    if (parser_->http_version() >= 11 && parser_->expects_continue()) {
      asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](error_code wec, std::size_t) {
        self->Guard([&] { wec ? self->CloseSocket() : self->ReadBody(); });
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->Guard([&] { self->OnBody(ec); });
    });
  }

  void OnBody(error_code ec) {
    if (!ec) return Dispatch();
    req_.body.clear();
    if (ec == bhttp::error::body_limit) return Refuse(413, "413 Request Entity Too Large");
    if (ec == bhttp::error::buffer_overflow) return Refuse(431, "431 Request Header Fields Too Large");
    if (IsHttpError(ec)) return Refuse(400, "400 Bad Request");
    CloseSocket();
  }

  std::string_view BufferText() const {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  void Dispatch() {
    if (!SplitTarget(req_.target, req_)) return Refuse(400, "400 Bad Request");
    Response w;
    if (!Call(core_.handler, w)) {
      w = PlainReply(500, "500 Internal Server Error");
      return Answer(std::move(w), /*refusal=*/true);
    }
    Answer(std::move(w), /*refusal=*/false);
  }

  // An engine refusal: the request is not served and the connection closes after the reply.
  void Refuse(int status, std::string_view text) {
    if (req_.path.empty() && !req_.target.empty()) {
      Request scratch;
      if (SplitTarget(req_.target, scratch)) {
        req_.path = std::move(scratch.path);
        req_.query = std::move(scratch.query);
      }
    }
    Answer(PlainReply(status, text), /*refusal=*/true);
  }

  // Calls a handler on this I/O thread, which the pool replaces while it runs. False when
  // the handler failed with an exception (logged).
  bool Call(const Handler& handler, Response& w) {
    SetPhase(Phase::kHandling);
    core_.EnterHandler();
    bool ok = true;
    try {
      handler(req_, w);
    } catch (const std::exception& e) {
      ok = false;
      core_.Log("http: handler failed on %s %q: %s", req_.method, req_.path, e.what());
    } catch (...) {
      ok = false;
      core_.Log("http: handler failed on %s %q: %s", req_.method, req_.path, "unknown exception");
    }
    if (core_.LeaveHandler()) tl_retire = true;
    return ok;
  }

  // Writes the reply; a refusal first passes the refusal handler and always closes.
  void Answer(Response w, bool refusal) {
    if (refusal && core_.options.refusals) {
      Response seen = w;
      if (Call(core_.options.refusals, seen)) w = std::move(seen);
    }
    const bool keep = !refusal && parser_ && parser_->is_done() && parser_->keep_alive() &&
                      !HasToken(w.Get("Connection"), "close") && !core_.ShuttingDown();
    const unsigned version = parser_ && parser_->http_version() == 10 ? 10 : 11;
    const bool head = req_.method == "HEAD";
    Write(std::move(w), keep, version, head);
  }

  void Write(Response w, bool keep, unsigned version, bool head) {
    SetPhase(Phase::kWriting);
    keep_ = keep;
    res_.emplace();
    try {
      res_->version(11);
      res_->result(static_cast<unsigned>(w.status));
      for (const auto& [name, value] : w.headers) res_->insert(name, value);
    } catch (...) {
      res_.emplace();  // a status or header the writer refuses
      res_->version(11);
      res_->result(500);
      keep_ = false;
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
    if (!head && !bodyless) res_->body() = std::move(w.body);

    serializer_.emplace(*res_);
    auto done = [self = shared_from_this()](error_code ec, std::size_t) { self->Guard([&] { self->OnWritten(ec); }); };
    if (head || bodyless) {
      bhttp::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      bhttp::async_write(stream_, *serializer_, std::move(done));
    }
  }

  void OnWritten(error_code ec) {
    serializer_.reset();
    res_.reset();
    if (ec) return CloseSocket();
    first_ = false;
    if (!keep_ || core_.ShuttingDown()) return Linger();
    ReadRequest();
  }

  // Our side is done: half-close and read what the client still sends for a little while.
  void Linger() {
    SetPhase(Phase::kLingering);
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseSocket();
    buffer_.clear();
    buffer_.shrink_to_fit();
    stream_.expires_after(kLingerLimit);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->Guard([&] {
        self->drained_ += n;
        if (ec || self->drained_ >= kLingerBytes) return self->CloseSocket();
        self->Drain();
      });
    });
  }

  Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const steady::time_point accepted_;
  Phase phase_ = Phase::kWaiting;
  std::atomic<std::int64_t> idle_since_{0};
  bool first_ = true;
  bool keep_ = false;
  std::size_t drained_ = 0;
  Request req_;
  std::optional<RequestParser> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
};

}  // namespace

void Core::StartThreadLocked() {
  if (released) return;
  const std::uint64_t number = next_thread++;
  try {
    threads.emplace(number, std::thread([self = shared_from_this(), number] { RunThread(self, number); }));
    free_threads.fetch_add(1);
  } catch (...) {
    // No thread to be had now: the threads there are go on serving.
  }
}

void Core::EnterHandler() {
  handler_threads.fetch_add(1);
  if (free_threads.fetch_sub(1) - 1 >= kSpareThreads || starving.exchange(true)) return;
  { std::lock_guard lock(mu); }  // Serve is either waiting on cv or will see the flag
  cv.notify_all();
}

bool Core::LeaveHandler() {
  handler_threads.fetch_sub(1);
  std::ptrdiff_t now = free_threads.load();
  for (;;) {
    if (now >= kBaseThreads) return true;  // enough free threads without this one
    if (free_threads.compare_exchange_weak(now, now + 1)) return false;
  }
}

void Core::Accept() {
  acceptor->async_accept(asio::make_strand(ioc), asio::bind_executor(accept_strand, [this](error_code ec, tcp::socket sock) {
    OnAccept(ec, std::move(sock));
  }));
}

void Core::OnAccept(const error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || ShuttingDown()) return;
  if (ec && Temporary(ec)) {
    // Out of descriptors or memory: wait a little, longer each time, instead of spinning.
    delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
    pause.expires_after(delay);
    pause.async_wait([this](error_code tec) {
      if (!tec) Accept();
    });
    return;
  }
  if (ec) {
    std::lock_guard lock(mu);
    accept_failure = base::Error(base::Sprintf("accept tcp 127.0.0.1: %s", ec.message()));
    cv.notify_all();
    return;
  }
  delay = std::chrono::milliseconds(0);
  try {
    Admit(std::move(sock));
  } catch (...) {
    // The connection is dropped (its socket closes with it); accepting goes on.
  }
  Accept();
}

void Core::Admit(tcp::socket sock) {
  // Replies go out as soon as they are written; small ones must not wait for an ACK.
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  // Both are let go outside the lock: a session's end takes the lock.
  std::shared_ptr<Session> room;  // closed to make room for the newcomer
  auto session = std::make_shared<Session>(*this, std::move(sock));
  bool admitted = false;
  {
    std::lock_guard lock(mu);
    if (sessions.size() >= cap) {
      // The connection that has waited longest for a request makes room; it is asked to
      // close (on its own strand, where it may have become busy meanwhile: then the cap is
      // passed by one for a moment).
      std::int64_t oldest = 0;
      const std::weak_ptr<Session>* pick = nullptr;
      for (const auto& [raw, weak] : sessions) {
        const std::int64_t since = raw->idle_since();
        if (since != 0 && (oldest == 0 || since < oldest)) {
          oldest = since;
          pick = &weak;
        }
      }
      if (pick) room = pick->lock();
    }
    if (sessions.size() < cap || room) {
      sessions.emplace(session.get(), session);
      peak = std::max(peak, sessions.size());
      admitted = true;
    }
  }
  if (!admitted) return;  // every connection is busy: the newcomer is closed as it goes
  if (room) room->Interrupt(/*onlyIdle=*/true);
  session->Start();
}

void Core::Forget(Session* s) {
  bool trim = false;
  {
    std::lock_guard lock(mu);
    sessions.erase(s);
    if (!sessions.empty()) return;
    // The last connection of a crowd is gone: what the crowd took goes back to the system.
    trim = peak >= kCrowd;
    if (trim) peak = 0;
    cv.notify_all();
  }
  if (trim) ReturnFreeMemory();
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Listener dropped(release());
    handle_ = other.release();
  }
  return *this;
}

HttpServer::HttpServer(Handler handler, ServerOptions options) : core_(std::make_shared<Core>()) {
  core_->handler = std::move(handler);
  core_->options = std::move(options);
  core_->cap = core_->options.maxConnections != 0 ? core_->options.maxConnections : DefaultConnectionCap();
}

HttpServer::~HttpServer() {
  if (Shutdown(std::chrono::milliseconds(0))) return;
  // Connections are still open past every limit (a reply being written to a client that does
  // not read it, a handler that has not returned): they are cut off. Threads outside a
  // handler leave the stopped context at once and are joined; a thread inside a handler
  // that never returns cannot be, and is let go holding the core.
  core_->ioc.stop();
  std::vector<std::thread> done;
  std::map<std::uint64_t, std::thread> left;
  {
    std::unique_lock lock(core_->mu);
    core_->released = true;
    core_->cv.wait_for(lock, std::chrono::seconds(1),
                       [&] { return core_->threads.size() <= core_->handler_threads.load(); });
    done.swap(core_->finished);
    left.swap(core_->threads);
  }
  JoinAll(std::move(done));
  for (auto& [number, t] : left) t.detach();
}

base::Status HttpServer::Serve(Listener listener) {
  const std::shared_ptr<Core> core = core_;
  std::unique_lock lock(core->mu);
  if (core->serve_called) return base::Fail("http: Serve called more than once");
  core->serve_called = true;
  if (core->shutting_down) return base::Fail(ErrServerClosed);

  const int port = listener.port();
  error_code ec;
  core->acceptor.emplace(core->accept_strand);
  core->acceptor->assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(listener.native_handle()), ec);
  if (ec) return base::Fail(base::Sprintf("serve on 127.0.0.1:%d: %s", port, ec.message()));
  listener.release();
  asio::post(core->accept_strand, [c = core.get()] { c->Accept(); });
  for (std::ptrdiff_t i = 0; i < kBaseThreads; ++i) core->StartThreadLocked();
  if (core->threads.empty()) return base::Fail("http: no thread to serve with");

  for (;;) {
    core->cv.wait(lock, [&] { return core->shutting_down || core->accept_failure || core->starving.load(); });
    if (core->shutting_down) return base::Fail(ErrServerClosed);
    if (core->accept_failure) return base::Fail(base::Errorf("%v (port %d)", *core->accept_failure, port));
    // Handlers hold all but the last free thread. Still so a moment later: they are long
    // ones, and another thread joins the pool.
    core->cv.wait_for(lock, kGrowAfter, [&] { return core->shutting_down; });
    core->starving.store(false);
    if (core->shutting_down || core->free_threads.load() >= kSpareThreads) continue;
    std::vector<std::thread> done;
    done.swap(core->finished);
    core->StartThreadLocked();
    lock.unlock();
    JoinAll(std::move(done));
    lock.lock();
  }
}

bool HttpServer::Shutdown(std::chrono::milliseconds limit) {
  const std::shared_ptr<Core> core = core_;
  const auto deadline = steady::now() + limit;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(core->mu);
    if (!core->shutting_down) {
      core->shutting_down = true;
      core->cv.notify_all();
      asio::post(core->accept_strand, [c = core.get()] {
        error_code ec;
        auto core = c;
        core->pause.cancel();
        if (core->acceptor) core->acceptor->close(ec);
      });
    }
    for (const auto& [raw, weak] : core->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (const auto& s : open) s->Interrupt(/*onlyIdle=*/false);
  open.clear();  // the sessions' own handlers keep them alive; these copies must not

  std::unique_lock lock(core->mu);
  if (!core->cv.wait_until(lock, deadline, [&] { return core->sessions.empty(); })) return false;
  // Nothing is left to serve: the context stops and every I/O thread is joined.
  core->work.reset();
  core->ioc.stop();
  std::vector<std::thread> all;
  all.swap(core->finished);
  for (auto& [number, t] : core->threads) all.push_back(std::move(t));
  core->threads.clear();
  lock.unlock();
  JoinAll(std::move(all));
  return true;
}

}  // namespace http
