// The engine under faults and load: header fields and blocks at their size limits (also in
// a chunked trailer), a handler that throws, the connection cap, a client that never reads
// its replies, and a shutdown that a client still sending its header does not hold up.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    EXPECT_EQ(reply->body, "500 Internal Server Error") << path;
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

TEST(EngineFaults, ConnectionBeyondTheCapIsClosedWhenNoneIsIdle) {
  auto gate = std::make_shared<Gate>();
  ServerThread srv([gate](const Request&, Response&) { gate->Wait(); }, {.maxConnections = 2});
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

}  // namespace
}  // namespace http
