// The engine under faults and load: header fields and blocks at their size limits (also in
// a chunked trailer), a handler that throws, a reply that cannot be sent, the time limit of
// each phase, the connection cap, the memory budget for bodies, the bounded handler pools,
// the cancel a handler gets, a client that never reads its replies, and a shutdown that a
// client still sending its header does not hold up.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/bind.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/http_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::HttpConn;
using testsupport::HttpRequest;
using testsupport::ServerThread;

// Marks every refusal, so a test sees that it passed the refusal handler.
void MarkRefusal(const Request&, Response& w) { w.Set("X-Refused", std::to_string(w.status)); }

// Keeps the engine's log lines.
class Lines {
 public:
  base::Logf Logf() {
    return base::Logf([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // How many lines hold the text.
  std::size_t Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Answers with the number of header fields and the sizes of the longest name and value.
void FieldSizes(const Request& r, Response& w) {
  std::size_t name = 0, value = 0;
  for (const auto& [n, v] : r.headers) {
    name = std::max(name, n.size());
    value = std::max(value, v.size());
  }
  w.body = std::to_string(r.headers.size()) + " " + std::to_string(name) + " " + std::to_string(value);
}

// A request whose header block (request line to the empty line) is exactly `total` bytes.
std::string HeaderOfSize(std::size_t total) {
  const std::string head = "GET /h HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

std::string Chunked(std::string_view trailer) {
  return "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + std::string(trailer) +
         "\r\n";
}

TEST(EngineFaults, HeaderSizes) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // for 200
  };
  const std::string big = std::string(65534, 'v');
  const std::vector<Case> cases{
      {"value of 65,533", "GET /h HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65533, 'v') + "\r\n\r\n", 200,
       "2 5 65533"},
      {"value of 65,534", "GET /h HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 200, "2 5 65534"},
      {"value of 65,536", "GET /h HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65536, 'v') + "\r\n\r\n", 200,
       "2 5 65536"},
      {"name of 65,534", "GET /h HTTP/1.1\r\nHost: x\r\n" + std::string(65534, 'N') + ": v\r\n\r\n", 200,
       "2 65534 1"},
      {"sign header of 65,534", "POST /h HTTP/1.1\r\nHost: x\r\nX-Tavro-Sign: " + big + "\r\nContent-Length: 0\r\n\r\n",
       200, "3 14 65534"},
      {"block one under the limit", HeaderOfSize(kMaxRequestHeader - 1), 200,
       "2 5 " + std::to_string(kMaxRequestHeader - 1 - 37)},
      {"block at the limit", HeaderOfSize(kMaxRequestHeader), 200, "2 5 " + std::to_string(kMaxRequestHeader - 37)},
      {"block one over the limit", HeaderOfSize(kMaxRequestHeader + 1), 431, ""},
      {"one field over the limit", "GET /h HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxRequestHeader, 'v') + "\r\n\r\n",
       431, ""},
      {"trailer field of 65,534", Chunked("X-Trail: " + big + "\r\n"), 200, "2 17 7"},
      {"trailer over the limit", Chunked("X-Trail: " + std::string(2 * kMaxRequestHeader, 't') + "\r\n"), 431, ""},
  };
  ServerThread srv(FieldSizes, {.refusals = MarkRefusal});
  for (const auto& c : cases) {
    HttpConn conn(srv.port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(reply->body, c.body) << c.name;
    } else {
      EXPECT_EQ(reply->Header("X-Refused"), std::to_string(c.status)) << c.name;
      EXPECT_EQ(reply->Header("Connection"), "close") << c.name;
    }
  }
  auto after = HttpRequest(srv.port(), "GET", "/h");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(EngineFaults, HandlerThatThrowsGets500AndOneLogLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions options{.refusals = MarkRefusal, .logf = base::Logf([&](std::string_view line) {
                          std::lock_guard lock(mu);
                          lines.emplace_back(line);
                        })};
  ServerThread srv(
      [](const Request& r, Response& w) {
        w.body = "partial";
        if (r.path == "/std") throw std::runtime_error("boom");
        if (r.path == "/other") throw 42;
      },
      options);
  for (const char* path : {"/std", "/other"}) {
    auto reply = HttpRequest(srv.port(), "GET", path);
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 500) << path;
    EXPECT_EQ(reply->body, "{\"error\":\"the request could not be handled\"}\n") << path;
    EXPECT_EQ(reply->Header("Content-Type"), "application/json") << path;
    EXPECT_EQ(reply->Header("X-Refused"), "500") << path;
  }
  auto ok = HttpRequest(srv.port(), "GET", "/fine");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{R"(http: handler failed on GET "/std": boom)",
                                             R"(http: handler failed on GET "/other": unknown exception)"}));
}

TEST(EngineFaults, ConnectionsBeyondTheCapCloseTheLongestIdle) {
  constexpr std::size_t kCap = 4;
  ServerThread srv([](const Request&, Response& w) { w.body = "ok"; }, {.maxConnections = kCap});
  // Ten keep-alive connections, one after the other, each idle after one reply.
  std::vector<std::unique_ptr<HttpConn>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<HttpConn>(srv.port()));
    ASSERT_TRUE(idle.back()->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.back()->Read()) << i;
  }
  auto health = HttpRequest(srv.port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Each newcomer beyond the cap closed the connection idle longest: the first seven went
  // (six for the later idle ones, one for /health), the last three still answer.
  for (int i = 0; i < 10; ++i) {
    const bool open = idle[i]->Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n") && idle[i]->Read().has_value();
    EXPECT_EQ(open, i >= 7) << i;
  }
}

// Admissions at a full cap, faster than their victims close: each chooses a victim of its
// own, so the cap is kept, and the connections that were idle longest are the ones to go.
TEST(EngineFaults, AdmissionsAtAFullCapEachChooseTheirOwnVictim) {
  constexpr std::size_t kCap = 4;
  ServerThread srv([](const Request&, Response& w) { w.body = "ok"; }, {.headerTimeout = 60s, .maxConnections = kCap});
  std::vector<std::unique_ptr<HttpConn>> idle, fresh;
  for (std::size_t i = 0; i < kCap; ++i) {
    idle.push_back(std::make_unique<HttpConn>(srv.port()));
    ASSERT_TRUE(idle.back()->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.back()->Read());
  }
  for (std::size_t i = 0; i < 2 * kCap; ++i) fresh.push_back(std::make_unique<HttpConn>(srv.port()));
  std::this_thread::sleep_for(200ms);  // every admission and every close has happened
  auto open = [](HttpConn& c) { return c.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n") && c.Read().has_value(); };
  std::size_t stillOpen = 0;
  for (auto& c : idle) EXPECT_FALSE(open(*c));
  for (auto& c : fresh) stillOpen += open(*c) ? 1 : 0;
  EXPECT_EQ(stillOpen, kCap);
}

TEST(EngineFaults, ConnectionBeyondTheCapIsClosedWhenNoneIsIdle) {
  auto gate = std::make_shared<Gate>();
  ServerThread srv([gate](const Request&, Response&) { gate->Wait(); }, testsupport::OnPool("*", {.maxConnections = 2}));
  HttpConn a(srv.port()), b(srv.port());
  ASSERT_TRUE(a.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate->AwaitWaiters(2);
  HttpConn refused(srv.port());
  EXPECT_EQ(refused.ReadUntilClosed(), "");
  gate->Release();
  EXPECT_TRUE(a.Read());
  EXPECT_TRUE(b.Read());
}

TEST(EngineFaults, ClientThatNeverReadsBlocksNoOne) {
  ServerThread srv([](const Request& r, Response& w) {
    if (r.path == "/big") w.body.assign(4 << 20, 'b');
  });
  HttpConn hog(srv.port());
  std::string pipelined;
  for (int i = 0; i < 16; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(hog.Send(pipelined));
  for (int i = 0; i < 3; ++i) {
    auto reply = HttpRequest(srv.port(), "GET", "/health");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  hog.Close();  // its reply, still being written, then fails
}

TEST(EngineFaults, ShutdownDoesNotWaitForAHeaderInProgress) {
  ServerThread srv([](const Request&, Response&) {});  // 5-second header limit
  HttpConn slow(srv.port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHo"));
  HttpConn silent(srv.port());
  std::this_thread::sleep_for(100ms);  // both are read as far as they go
  EXPECT_TRUE(srv.server().Shutdown(2s));  // true: every connection ended before the limit
  EXPECT_EQ(slow.ReadUntilClosed(), "");
  EXPECT_EQ(silent.ReadUntilClosed(), "");
}

TEST(EngineFaults, AReplyThatCannotBeSentBecomesAPlainRefusal) {
  Lines log;
  ServerThread srv(
      [](const Request& r, Response& w) {
        if (r.path.starts_with("//")) {  // a redirect to a path longer than a field may be
          w.status = 301;
          w.Set("Location", r.path.substr(1));
          w.body = "moved";
        }
      },
      {.refusals = MarkRefusal, .logf = log.Logf()});
  HttpConn conn(srv.port());
  ASSERT_TRUE(conn.Send("GET //" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "{\"error\":\"the reply could not be sent\"}\n");
  EXPECT_EQ(reply->Header("Content-Type"), "application/json");
  EXPECT_EQ(reply->Header("X-Refused"), "500");
  EXPECT_FALSE(reply->HasHeader("Location"));
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_EQ(log.Count("could not be sent"), 1u);
}

// Each phase of a request over its limit: the connection closes without a reply (or with
// the reply cut short) and the kind is logged once.
TEST(EngineFaults, EveryPhaseHasALimit) {
  struct Case {
    const char* name;
    std::string head;        // sent at once
    std::string trickle;     // then one byte of it every 50 ms while the connection lasts
    const char* logged;
  };
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  const std::vector<Case> cases{
      {"header-only POST", post, "", "its request body did not arrive in time"},
      {"body that stops", post + std::string(50, 'b'), "", "its request body did not arrive in time"},
      {"body that trickles", post, std::string(100, 'b'), "its request body did not arrive in time"},
      {"header that trickles", "", "GET /p HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's'),
       "its request header did not arrive in time"},
      {"reply never read", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", "", "its reply was not read in time"},
  };
  constexpr std::size_t kBig = 32 << 20;
  for (const auto& c : cases) {
    Lines log;
    ServerThread srv(
        [](const Request& r, Response& w) {
          if (r.path == "/big") w.body.assign(kBig, 'r');
        },
        {.headerTimeout = 400ms, .bodyTimeout = 400ms, .minBodyRate = 256 << 20, .writeTimeout = 400ms,
         .logf = log.Logf()});
    HttpConn conn(srv.port());
    const auto start = std::chrono::steady_clock::now();
    if (!c.head.empty()) {
      ASSERT_TRUE(conn.Send(c.head)) << c.name;
    }
    std::size_t sent = 0;
    while (sent < c.trickle.size() && conn.Send(c.trickle.substr(sent, 1))) {
      ++sent;
      std::this_thread::sleep_for(50ms);
    }
    if (c.trickle.empty()) {
      std::this_thread::sleep_for(1500ms);
    }  // past the limit, not reading
    const auto got = conn.ReadUntilClosed();
    ASSERT_TRUE(got) << c.name;
    EXPECT_LT(got->size(), kBig) << c.name;  // no reply, or one cut short
    if (!c.trickle.empty()) {
      EXPECT_LT(sent, c.trickle.size()) << c.name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.name;
    EXPECT_EQ(log.Count(c.logged), 1u) << c.name;
    auto after = HttpRequest(srv.port(), "GET", "/health");  // the server itself goes on
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->status, 200) << c.name;
  }
}

// The beginning of the next request already read when a reply goes (sent with the request
// before it, or read by the watch while that one's handler ran) is held to the header limit
// like any other: a client that then says nothing more is closed.
TEST(EngineFaults, TheNextRequestsBeginningAlreadyReadHasTheHeaderLimit) {
  struct Case {
    const char* name;
    bool pooled;  // the beginning is sent while the handler runs, for the watch to read
  };
  const std::string first = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", part = "GET /he";
  for (const Case& c : {Case{"pipelined", false}, Case{"read by the watch", true}}) {
    auto gate = std::make_shared<Gate>();
    Lines log;
    const ServerOptions options{.headerTimeout = 200ms, .logf = log.Logf()};
    ServerThread srv([gate, pooled = c.pooled](const Request&, Response&) { if (pooled) gate->Wait(); },
                     c.pooled ? testsupport::OnPool("*", options) : options);
    HttpConn conn(srv.port());
    if (c.pooled) {
      ASSERT_TRUE(conn.Send(first)) << c.name;
      gate->AwaitWaiters(1);
      ASSERT_TRUE(conn.Send(part)) << c.name;
      std::this_thread::sleep_for(100ms);  // the watch reads it
      gate->Release();
    } else {
      ASSERT_TRUE(conn.Send(first + part)) << c.name;
    }
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    EXPECT_EQ(conn.ReadUntilClosed(), "") << c.name;  // nullopt: still open when the client gave up
    EXPECT_EQ(log.Count("its request header did not arrive in time"), 1u) << c.name;
  }
}

TEST(EngineFaults, SlowConnectionsAtTheCapMakeRoomForAPageThatKeepsItsConnection) {
  constexpr std::size_t kCap = 8;
  Lines log;
  ServerThread srv([](const Request&, Response& w) { w.body = "ok"; },
                   {.bodyTimeout = 60s, .maxConnections = kCap, .logf = log.Logf()});
  const std::string slowPost = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  std::vector<std::unique_ptr<HttpConn>> slow;
  auto addSlow = [&](int n) {
    for (int i = 0; i < n; ++i) {
      slow.push_back(std::make_unique<HttpConn>(srv.port()));
      ASSERT_TRUE(slow.back()->Send(slowPost));
      std::this_thread::sleep_for(20ms);  // each is read as far as it goes, in order
    }
  };
  addSlow(static_cast<int>(kCap));
  HttpConn page(srv.port());  // the oldest slow one makes room
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(page.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")) << round;
    auto reply = page.Read();
    ASSERT_TRUE(reply) << round;
    EXPECT_EQ(reply->status, 200) << round;
    addSlow(3);  // newer than the page's last progress: slow ones older than it go first
  }
  auto fresh = HttpRequest(srv.port(), "GET", "/health");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(slow.front()->ReadUntilClosed(), "");  // evicted without a reply
  EXPECT_EQ(log.Count("closed the connection longest without progress"), 1u);
}

// Clients that hold request memory without finishing their requests, as a lawful slow
// client may: the memory is spent as bytes arrive, beyond each connection's allowance, so a
// page's small request is still served while they hold their place.
TEST(EngineFaults, RequestMemoryCannotBeSquatted) {
  struct Case {
    const char* name;
    std::string sent;  // by each of 64 squatters, which then say nothing more
    std::size_t requestMemory;
    bool someRefused;  // the squatters pass the memory and some are refused
  };
  const std::string post = "POST /upload HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases{
      {"announced 1 MiB bodies", post + "Content-Length: 1048576\r\n\r\n", 1 << 20, false},
      {"announced chunked bodies", post + "Transfer-Encoding: chunked\r\n\r\n", 1 << 20, false},
      {"64 KiB into 1 MiB bodies", post + "Content-Length: 1048576\r\n\r\n" + std::string(64 << 10, 'b'), 1 << 20, true},
      {"256 KiB of header", "GET /h HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(256 << 10, 'h'), 1 << 20, true},
  };
  const std::string body(200, 's');
  for (const auto& c : cases) {
    Lines log;
    ServerThread srv([](const Request& r, Response& w) { w.body = r.path + " " + std::to_string(r.body.size()); },
                     {.requestMemory = c.requestMemory, .refusals = MarkRefusal, .logf = log.Logf()});
    std::vector<std::unique_ptr<HttpConn>> squatters;
    for (int i = 0; i < 64; ++i) {
      squatters.push_back(std::make_unique<HttpConn>(srv.port(), 2s));
      // A squatter refused half-way cannot send the rest; that is the point.
      squatters.back()->Send(c.sent);
    }
    std::this_thread::sleep_for(300ms);  // every squatter is read as far as it goes
    HttpConn page(srv.port());
    ASSERT_TRUE(page.Send("POST /sign HTTP/1.1\r\nHost: x\r\nOrigin: https://page.example\r\nX-Tavro-Sign: 1\r\n"
                          "Content-Length: 200\r\n\r\n" + body))
        << c.name;
    auto reply = page.Read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    EXPECT_EQ(reply->body, "/sign 200") << c.name;
    EXPECT_EQ(log.Count("memory for requests"), c.someRefused ? 1u : 0u) << c.name;
  }
}

// A large request on a connection that is kept gives its memory back once it is answered:
// connections idle after one hold none of the shared memory, so the next large request, on
// any connection, is served (each of these needs about 1.6 MiB of the 4 while it arrives,
// and would find about 1 MiB still held by each idle connection before it).
TEST(EngineFaults, AKeptConnectionWaitingForItsNextRequestHoldsNoRequestMemory) {
  const std::string big = HeaderOfSize(600 << 10);
  ServerThread srv([](const Request&, Response& w) { w.body = "ok"; },
                   {.requestMemory = 4 << 20, .refusals = MarkRefusal});
  std::vector<std::unique_ptr<HttpConn>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<HttpConn>(srv.port()));
    ASSERT_TRUE(kept.back()->Send(big)) << i;
    auto reply = kept.back()->Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200) << i;
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {  // each still serves, small and large
    for (const std::string& request : {std::string("GET /h HTTP/1.1\r\nHost: x\r\n\r\n"), big}) {
      ASSERT_TRUE(kept[i]->Send(request)) << i;
      auto reply = kept[i]->Read();
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->status, 200) << i;
    }
  }
}

TEST(EngineFaults, BlockingRequestsQueueThenAreRefusedAndQuickOnesNeverWaitBehindThem) {
  auto gate = std::make_shared<Gate>();
  Lines log;
  ServerThread srv(
      [gate](const Request& r, Response& w) {
        if (r.path == "/sign") gate->Wait();
        w.body = r.path;
      },
      {.blockingThreads = {.base = 0, .ceiling = 1, .queue = 1},
       .placement = [](const Request& r) { return r.path == "/sign" ? Runs::kBlocking : Runs::kInline; },
       .refusals = MarkRefusal,
       .logf = log.Logf()});
  HttpConn running(srv.port()), queued(srv.port());
  ASSERT_TRUE(running.Send("POST /sign HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  gate->AwaitWaiters(1);
  ASSERT_TRUE(queued.Send("POST /sign HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  auto refused = HttpRequest(srv.port(), "POST", "/sign");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("X-Refused"), "503");
  EXPECT_EQ(refused->body, "{\"error\":\"too many requests are waiting; try again later\"}\n");
  for (const char* path : {"/health", "/certificates"}) {
    auto quick = HttpRequest(srv.port(), "GET", path);
    ASSERT_TRUE(quick) << path;
    EXPECT_EQ(quick->body, path);
  }
  gate->Release();
  for (auto* conn : {&running, &queued}) {
    auto reply = conn->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/sign");
  }
  EXPECT_EQ(log.Count("the queue is full"), 1u);
}

// A handler that ignores its cancel holds up neither the shutdown past its limit nor the
// server's end; when it returns at last, the engine it held goes on the handler's own thread.
TEST(EngineFaults, AStuckHandlerHoldsUpNeitherTheShutdownNorTheEnd) {
  auto gate = std::make_shared<Gate>();
  auto server = std::make_unique<HttpServer>([gate](const Request&, Response&) { gate->Wait(); }, testsupport::OnPool("*"));
  auto listener = host::listenLoopback(0);
  ASSERT_TRUE(listener);
  const int port = listener->port();
  std::thread serving([&, l = std::move(*listener)]() mutable { EXPECT_FALSE(server->Serve(std::move(l))); });
  HttpConn held(port);
  ASSERT_TRUE(held.Send("POST /sign HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  gate->AwaitWaiters(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->Shutdown(200ms));
  serving.join();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  gate->Release();  // the handler returns into an engine that is gone
  EXPECT_EQ(held.ReadUntilClosed(), "");
  std::this_thread::sleep_for(100ms);  // its thread ends, holding the engine's last owner
}

// A handler that waits until its cancel fires (or 10 s pass) and says whether it fired.
struct Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  int started = 0;
  int cancelled = 0;

  Handler Handle() {
    return [this](const Request& r, Response&) {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, r.cancel, 10s, [] { return false; });
      if (r.cancel.stop_requested()) ++cancelled;
      cv.notify_all();
    };
  }
  bool AwaitCancelled(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return cancelled >= n; });
  }
  int Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
  void AwaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return started >= n; });
  }
};

TEST(EngineFaults, AHandlersCancelFiresWhenItsClientLeavesOrTheServerStops) {
  Waiter waiter;
  ServerThread srv(waiter.Handle(), testsupport::OnPool("*"));
  {
    HttpConn leaving(srv.port());
    ASSERT_TRUE(leaving.Send("POST /sign HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
    waiter.AwaitStarted(1);
    leaving.Close();
  }
  EXPECT_TRUE(waiter.AwaitCancelled(1));
  // A pipelined request sent while the handler runs does not fire it; it is served after.
  HttpConn staying(srv.port());
  ASSERT_TRUE(staying.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  waiter.AwaitStarted(2);
  ASSERT_TRUE(staying.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(waiter.Cancelled(), 1);
  // The server stopping fires it too, and the shutdown ends in time.
  EXPECT_TRUE(srv.server().Shutdown(5s));
  EXPECT_TRUE(waiter.AwaitCancelled(2));
}

}  // namespace
}  // namespace http
