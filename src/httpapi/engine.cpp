// One thread per connection, each with its own io_context driven by RunIo: a handler may
// block for minutes (a PIN dialog) without holding up any other connection. The accept loop
// runs on the thread that calls Serve. Everything a connection thread touches is held by
// shared_ptr, so threads that outlive a Shutdown limit never reach freed memory.
#include "httpapi/engine.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/codec.h"
#include "base/format.h"
#include "httpapi/engine_io.h"

namespace httpapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using detail::RunIo;

constexpr std::size_t kMaxHeader = 1 << 20;
constexpr std::size_t kReadChunk = 4096;
// How long a closing connection keeps reading what the client still sends, so that the
// close does not reset the connection before the client has read our last reply.
constexpr auto kLingerLimit = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct Conn {
  asio::io_context ioc;  // declared first: destroyed after the stream
  std::optional<beast::tcp_stream> stream;
  steady::time_point accepted;
  bool idle = false;  // waiting for the first byte of a request; guarded by State::mu
};

}  // namespace

struct HttpServer::State {
  Handler handler;
  std::chrono::milliseconds header_timeout;
  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  bool serve_called = false;
  std::shared_ptr<asio::io_context> accept_ioc;
  std::set<std::shared_ptr<Conn>> conns;
  // Connection threads are joined, never left to end on their own: a thread that is still
  // unwinding (its thread-local data, OpenSSL's among it) when the process exits races the
  // exit handlers. A finishing thread moves its own handle to `finished`; whoever starts the
  // next connection or shuts down joins those.
  std::map<const Conn*, std::thread> threads;
  std::vector<std::thread> finished;

  ~State() {
    // Only threads that outlived a shutdown limit are left; the last of them may be the
    // thread running this destructor.
    for (auto& [conn, t] : threads) t.detach();
    for (auto& t : finished) t.detach();
  }
  // Takes the finished threads out under the lock, for joining outside it.
  std::vector<std::thread> TakeFinished() {
    std::vector<std::thread> out;
    out.swap(finished);
    return out;
  }
};

namespace {

using State = HttpServer::State;

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const int hi = i + 1 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits a request target into the decoded path and the raw query. The origin form
// ("/p?q") and the absolute form ("http://host/p?q") are understood, and "*".
bool SplitTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (rest == "*") {
    r.path = "*";
    return true;
  }
  if (!rest.starts_with('/')) {
    const std::size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest.remove_prefix(scheme_end + 3);
    const std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    r.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = PercentDecode(rest);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool IsHttpError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

class Connection {
 public:
  Connection(State& st, Conn& c) : st_(st), c_(c) {}

  void Serve() {
    bool first = true;
    for (;;) {
      if (!ReadRequest(first)) return;
      first = false;
      if (!Answer()) return;
    }
  }

  // After Serve: closes our side, reading on a little while when a reply was sent.
  void Close() {
    boost::system::error_code ec;
    auto& sock = c_.stream->socket();
    if (replied_ && sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      c_.stream->expires_after(kLingerLimit);
      std::size_t drained = 0;
      while (drained < kLingerBytes) {
        auto r = RunIo(c_.ioc, [&](auto h) { c_.stream->async_read_some(buffer_.prepare(kReadChunk), std::move(h)); });
        if (r.ec) break;
        drained += r.bytes;
        buffer_.consume(buffer_.size());
      }
    }
    sock.close(ec);
  }

 private:
  // Marks the connection idle or busy; false when it must close because of a shutdown.
  bool SetIdle(bool idle) {
    std::lock_guard lock(st_.mu);
    c_.idle = idle;
    return !(idle && st_.shutting_down);
  }

  bool ShuttingDown() {
    std::lock_guard lock(st_.mu);
    return st_.shutting_down;
  }

  // Reads one request into parser_. False when the connection ends (with or without a reply).
  bool ReadRequest(bool first) {
    auto& stream = *c_.stream;
    const auto limit = st_.header_timeout;
    if (buffer_.size() == 0) {
      // Idle: no limit between requests; the first request's limit counts from accept.
      if (!SetIdle(true)) return false;
      if (first) {
        stream.expires_at(c_.accepted + limit);
      } else {
        stream.expires_never();
      }
      auto r = RunIo(c_.ioc, [&](auto h) { stream.async_read_some(buffer_.prepare(kReadChunk), std::move(h)); });
      if (r.ec) return false;
      buffer_.commit(r.bytes);
    }
    SetIdle(false);
    stream.expires_at(first ? c_.accepted + limit : steady::now() + limit);

    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(kMaxRequestBody);
    auto r = RunIo(c_.ioc, [&](auto h) { bhttp::async_read_header(stream, buffer_, *parser_, std::move(h)); });
    stream.expires_never();
    if (r.ec) {
      if (r.ec == bhttp::error::header_limit) {
        Fail(431, "431 Request Header Fields Too Large");
      } else if (r.ec == bhttp::error::body_limit) {  // a Content-Length over the limit
        Fail(413, "413 Request Entity Too Large");
      } else if (IsHttpError(r.ec)) {
        Fail(400, "400 Bad Request");
      }
      return false;  // the limit, or the client went away: closed without a reply
    }

    auto& req = parser_->get();
    if (req.version() >= 11 && req.find(bhttp::field::host) == req.end()) {
      Fail(400, "400 Bad Request: missing required Host header");
      return false;
    }
    if (!parser_->is_done()) {
      if (req.version() >= 11 && HasToken(req[bhttp::field::expect], "100-continue")) {
        auto w = RunIo(c_.ioc, [&](auto h) { asio::async_write(stream, asio::buffer(kContinue), std::move(h)); });
        if (w.ec) return false;
      }
      auto b = RunIo(c_.ioc, [&](auto h) { bhttp::async_read(stream, buffer_, *parser_, std::move(h)); });
      if (b.ec) {
        if (b.ec == bhttp::error::body_limit) {
          Fail(413, "413 Request Entity Too Large");
        } else if (IsHttpError(b.ec)) {
          Fail(400, "400 Bad Request");
        }
        return false;
      }
    }
    return true;
  }

  // Hands the request to the handler and writes its reply. False when the connection ends.
  bool Answer() {
    auto& req = parser_->get();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    if (!SplitTarget(r.target, r)) {
      Fail(400, "400 Bad Request");
      return false;
    }
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(req.body());

    Response w;
    try {
      st_.handler(r, w);
    } catch (...) {
      return false;  // a handler that fails outright loses its connection, like a crash would
    }
    const bool keep = req.keep_alive() && !HasToken(w.Get("Connection"), "close") && !ShuttingDown();
    const bool head = req.method() == bhttp::verb::head;
    return Write(w, keep, req.version(), head) && keep;
  }

  bool Write(Response& w, bool keep, unsigned version, bool head) {
    bhttp::response<bhttp::string_body> res;
    try {
      res.version(11);
      res.result(static_cast<unsigned>(w.status));
      for (const auto& [name, value] : w.headers) res.insert(name, value);
    } catch (...) {
      return false;  // a status or header the writer refuses
    }
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
    const bool bodyless = w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
    if (bodyless) {
      res.erase(bhttp::field::content_length);
    } else {
      res.content_length(w.body.size());
    }
    res.keep_alive(keep);
    if (keep && version == 10) res.set(bhttp::field::connection, "keep-alive");
    if (!head && !bodyless) res.body() = std::move(w.body);

    replied_ = true;
    bhttp::response_serializer<bhttp::string_body> sr{res};
    auto r = RunIo(c_.ioc, [&](auto h) {
      if (head || bodyless) {
        bhttp::async_write_header(*c_.stream, sr, std::move(h));
      } else {
        bhttp::async_write(*c_.stream, sr, std::move(h));
      }
    });
    return !r.ec;
  }

  // A reply of the engine's own, after which the connection closes.
  void Fail(int status, std::string_view text) {
    Response w;
    w.status = status;
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = std::string(text);
    Write(w, false, 11, false);
  }

  State& st_;
  Conn& c_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool replied_ = false;
};

void RunConnection(const std::shared_ptr<State>& st, const std::shared_ptr<Conn>& c) {
  {
    Connection conn(*st, *c);
    conn.Serve();
    conn.Close();
  }
  std::lock_guard lock(st->mu);
  st->conns.erase(c);
  if (auto it = st->threads.find(c.get()); it != st->threads.end()) {
    st->finished.push_back(std::move(it->second));
    st->threads.erase(it);
  }
  st->cv.notify_all();
}

void JoinAll(std::vector<std::thread> threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void StartConnection(const std::shared_ptr<State>& st, const std::shared_ptr<Conn>& c, tcp::socket sock) {
  c->stream.emplace(std::move(sock));
  c->accepted = steady::now();
  std::vector<std::thread> reaped;
  {
    // The new thread's handle is stored before the thread can finish: it takes the lock last.
    std::lock_guard lock(st->mu);
    reaped = st->TakeFinished();
    if (st->shutting_down) {
      boost::system::error_code ec;
      c->stream->socket().close(ec);
    } else {
      try {
        st->threads.emplace(c.get(), std::thread([st, c] { RunConnection(st, c); }));
        st->conns.insert(c);
      } catch (...) {
        boost::system::error_code ec;
        c->stream->socket().close(ec);
      }
    }
  }
  JoinAll(std::move(reaped));
}

// Errors after which accepting goes on after a pause: the system is short of something
// for a moment, or a client gave up before it was accepted.
bool Temporary(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::try_again;
}

}  // namespace

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Listener dropped(release());
    handle_ = other.release();
  }
  return *this;
}

HttpServer::HttpServer(Handler handler, std::chrono::milliseconds headerTimeout)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->header_timeout = headerTimeout;
}

HttpServer::~HttpServer() { Shutdown(std::chrono::milliseconds(0)); }

base::Status HttpServer::Serve(Listener listener) {
  const std::shared_ptr<State> st = state_;
  auto ioc = std::make_shared<asio::io_context>();
  {
    std::lock_guard lock(st->mu);
    if (st->serve_called) return base::Fail("http: Serve called more than once");
    st->serve_called = true;
    if (st->shutting_down) return base::Fail(ErrServerClosed);
    st->accept_ioc = ioc;
  }
  const int port = listener.port();
  std::optional<base::Error> failure;
  {
    tcp::acceptor acceptor(*ioc);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(listener.native_handle()), ec);
    if (ec) {
      failure = base::Error(base::Sprintf("serve on 127.0.0.1:%d: %s", port, ec.message()));
    } else {
      listener.release();
      asio::steady_timer pause(*ioc);
      std::chrono::milliseconds delay{0};
      std::function<void()> accept_next = [&] {
        auto c = std::make_shared<Conn>();
        acceptor.async_accept(c->ioc, [&, c](const boost::system::error_code& aec, tcp::socket sock) {
          if (aec == asio::error::operation_aborted) return;
          if (aec && Temporary(aec)) {
            delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
            pause.expires_after(delay);
            pause.async_wait([&](const boost::system::error_code& tec) {
              if (!tec) accept_next();
            });
            return;
          }
          if (aec) {
            failure = base::Error(base::Sprintf("accept tcp 127.0.0.1:%d: %s", port, aec.message()));
            return;  // nothing else is queued: the context runs out of work
          }
          delay = std::chrono::milliseconds(0);
          StartConnection(st, c, std::move(sock));
          accept_next();
        });
      };
      accept_next();
      ioc->run();
    }
  }
  {
    std::lock_guard lock(st->mu);
    st->accept_ioc.reset();
    if (st->shutting_down) return base::Fail(ErrServerClosed);
  }
  return base::Fail(failure.value_or(base::Error("http: serving stopped")));
}

bool HttpServer::Shutdown(std::chrono::milliseconds limit) {
  const std::shared_ptr<State> st = state_;
  const auto deadline = steady::now() + limit;
  std::unique_lock lock(st->mu);
  st->shutting_down = true;
  if (st->accept_ioc) st->accept_ioc->stop();
  for (const auto& c : st->conns) {
    if (!c->idle) continue;
    // Runs on the connection's own thread, which still holds the connection and the state.
    asio::post(c->ioc, [s = st.get(), raw = c.get()] {
      {
        std::lock_guard inner(s->mu);
        if (!raw->idle) return;
      }
      boost::system::error_code ec;
      raw->stream->socket().close(ec);
    });
  }
  const bool all = st->cv.wait_until(lock, deadline, [&] { return st->conns.empty(); });
  std::vector<std::thread> done = st->TakeFinished();
  lock.unlock();
  JoinAll(std::move(done));
  return all;
}

}  // namespace httpapi
