// The HTTP engine over real loopback sockets: keep-alive, HEAD, closing rules, request
// decoding, the body limit, 100 Continue, the header limit, concurrency and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/bind.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/http_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::HttpConn;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::ServerThread;

// "/hold" waits for the gate; every other path echoes what the handler saw.
Handler EchoHandler(std::shared_ptr<Gate> gate = std::make_shared<Gate>()) {
  // The gate is captured by value, so it lives as long as the handler does. Each test matches the
  // exact body format "method target path=… query=… body=…", so changing it breaks every
  // expectation below.
  return [gate](const Request& r, Response& w) {
    if (r.path == "/hold") gate->Wait();
    w.Set("Content-Type", "text/plain");
    w.body = r.method + " " + r.target + " path=" + r.path + " query=" + r.query + " body=" + r.body;
  };
}

// Builds the smallest valid HTTP/1.1 request, with Host, which HTTP/1.1 requires here. extra must
// end with its own CRLF, and the trailing CRLF ends the header block: Get("/a") gives "GET /a
// HTTP/1.1\r\nHost: x\r\n\r\n".
std::string Get(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

TEST(Engine, KeepAliveServesSeveralRequestsOnOneConnection) {
  ServerThread srv(EchoHandler());
  HttpConn conn(srv.port());
  // Both requests share one socket, so the second reply arrives only if the server kept the
  // connection open after the first.
  for (const char* path : {"/one", "/two"}) {
    ASSERT_TRUE(conn.Send(Get(path)));
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "GET " + std::string(path) + " path=" + path + " query= body=");
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(reply->body.size()));
    EXPECT_TRUE(reply->Header("Date").ends_with(" GMT"));
    // HTTP/1.1 is persistent by default, so the server adds no Connection header when it keeps the
    // connection.
    EXPECT_FALSE(reply->HasHeader("Connection"));
  }
}

TEST(Engine, HeadGetsTheHeadersWithoutTheBody) {
  ServerThread srv(EchoHandler());
  HttpConn conn(srv.port());
  ASSERT_TRUE(conn.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  // head=true tells the client to read no body bytes, despite the Content-Length header.
  auto head = conn.Read(/*head=*/true);
  ASSERT_TRUE(head);
  // The length is that of the body a GET would have had: "HEAD /x path=/x query= body=" is 28
  // bytes.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string("HEAD /x path=/x query= body=").size()));
  EXPECT_TRUE(head->body.empty());
  // Had a body been sent, it would now be read as the next reply's status line.
  ASSERT_TRUE(conn.Send(Get("/y")));
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /y path=/y query= body=");
}

TEST(Engine, ClosingRules) {
  struct Case {
    const char* name;
    std::string request;
    bool closed;
    std::string_view connection;
  };
  // An HTTP/1.0 request closes unless it asks for keep-alive, and the server echoes that token
  // back. The Http10 case has no Host header and still gets 200.
  const std::vector<Case> cases{
      {"ConnectionClose", Get("/a", "Connection: close\r\n"), true, "close"},
      {"Http10", "GET /a HTTP/1.0\r\n\r\n", true, "close"},
      {"Http10KeepAlive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      {"Http11", Get("/a"), false, ""},
  };
  ServerThread srv(EchoHandler());
  for (const auto& c : cases) {
    // Each case opens a fresh connection, because the closing cases end theirs.
    HttpConn conn(srv.port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    EXPECT_EQ(reply->Header("Connection"), c.connection) << c.name;
    if (c.closed) {
      // An empty result means nothing more arrived before the server closed the connection.
      EXPECT_EQ(conn.ReadUntilClosed(), "") << c.name;
    } else {
      ASSERT_TRUE(conn.Send(Get("/again"))) << c.name;
      EXPECT_TRUE(conn.Read()) << c.name;
    }
  }
}

TEST(Engine, PathIsDecodedQueryKeptRaw) {
  ServerThread srv(EchoHandler());
  // Only the path is percent-decoded: %6C becomes l and %2F becomes /, giving "/hello/x". The
  // query keeps %41 and + as sent.
  auto reply = HttpRequest(srv.port(), "GET", "/he%6Clo%2Fx?q=%41+b&c");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /he%6Clo%2Fx?q=%41+b&c path=/hello/x query=q=%41+b&c body=");
  // In an absolute-form target, the scheme and authority are dropped from path, and %20 decodes to
  // a space.
  auto absolute = HttpRequest(srv.port(), "GET", "http://127.0.0.1/a%20b?z");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->body, "GET http://127.0.0.1/a%20b?z path=/a b query=z body=");
}

TEST(Engine, MalformedRequestsGet400AndClose) {
  // The cases are a non-hex escape, a truncated escape, a lone %, a missing Host, a bad request
  // line, a header line without a colon, and a chunk size that is not hex.
  const std::vector<std::string> requests{
      Get("/a%zz"),
      Get("/a%4"),
      Get("/%"),
      "GET /a HTTP/1.1\r\n\r\n",  // no Host
      "NOT HTTP AT ALL\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  std::atomic<int> calls = 0;
  ServerThread srv([&](const Request&, Response&) { ++calls; });
  for (const auto& req : requests) {
    HttpConn conn(srv.port());
    ASSERT_TRUE(conn.Send(req));
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << req;
    EXPECT_EQ(reply->status, 400) << req;
    EXPECT_EQ(reply->Header("Connection"), "close") << req;
    EXPECT_EQ(conn.ReadUntilClosed(), "") << req;
  }
  // The handler never runs for a request rejected with 400.
  EXPECT_EQ(calls, 0);
}

TEST(Engine, BodiesReachTheHandler) {
  ServerThread srv(EchoHandler());
  HttpConn conn(srv.port());
  ASSERT_TRUE(conn.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  auto plain = conn.Read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "POST /p path=/p query= body=hello");
  // The chunk sizes are hex, 3 then 2, so the body is "abcde". The zero-size chunk and the empty
  // line end it.
  ASSERT_TRUE(conn.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto chunked = conn.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "POST /c path=/c query= body=abcde");
}

TEST(Engine, ExpectContinueIsAnswered) {
  ServerThread srv(EchoHandler());
  HttpConn conn(srv.port());
  // Only the headers go out. The body is held back until the interim reply arrives.
  ASSERT_TRUE(conn.Send("POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  // The 100 reply is read as a reply of its own, before the final 200.
  auto interim = conn.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send("ok"));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "POST /p path=/p query= body=ok");
}

TEST(Engine, BodyOverLimitGets413AndClose) {
  std::atomic<int> calls = 0;
  ServerThread srv([&](const Request&, Response&) { ++calls; });
  // One byte over the limit, and a length far beyond it. Both are refused from the header alone,
  // so the body is never sent.
  for (const std::string& length : {std::to_string(kMaxRequestBody + 1), std::string("99999999999")}) {
    HttpConn conn(srv.port());
    ASSERT_TRUE(conn.Send("POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " + length + "\r\n\r\n"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);  // and no 100 Continue before it
    EXPECT_EQ(conn.ReadUntilClosed(), "");
  }
  // A chunked body finds its limit while it is read.
  HttpConn conn(srv.port());
  const std::string chunk(64 * 1024, 'a');
  std::string req = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Hex 10000 is 65536, the chunk's size. Chunks are added while sent <= kMaxRequestBody, so the
  // total goes past the limit. No zero-size chunk is sent, yet 413 still comes back, which shows
  // the limit is caught mid-stream.
  for (std::size_t sent = 0; sent <= kMaxRequestBody; sent += chunk.size()) req += "10000\r\n" + chunk + "\r\n";
  ASSERT_TRUE(conn.Send(req));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(calls, 0);
}

TEST(Engine, HeldRequestDoesNotDelayOthers) {
  auto gate = std::make_shared<Gate>();
  // "/hold" is passed to OnPool, and the three /health requests must still get 200 while that
  // handler is blocked.
  ServerThread srv(EchoHandler(gate), testsupport::OnPool("/hold"));
  HttpConn held(srv.port());
  ASSERT_TRUE(held.Send(Get("/hold")));
  // Waits until the handler is actually blocked. Otherwise the probes could run before the hold
  // and prove nothing.
  gate->AwaitWaiters(1);
  for (int i = 0; i < 3; ++i) {
    auto reply = HttpRequest(srv.port(), "GET", "/health");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  gate->Release();
  auto reply = held.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /hold path=/hold query= body=");
}

TEST(Engine, HeaderLimitCutsATricklingClient) {
  // The header timeout is 300 ms.
  ServerThread srv(EchoHandler(), 300ms);
  HttpConn conn(srv.port());
  // About 3 s to send it whole at this pace: the server must give up long before. Once it
  // has closed, a write fails (the reset of the first one after the close).
  const std::string request = Get("/slow", "X-Pad: " + std::string(80, 'p') + "\r\n");
  std::size_t sent = 0;
  // The loop stops at the first Send that fails.
  while (sent < request.size() && conn.Send(request.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_LT(sent, request.size());
  EXPECT_EQ(conn.ReadUntilClosed(), "");  // closed without a reply
}

TEST(Engine, SilentConnectionIsCutFromAccept) {
  // The connection never sends a byte and is closed once the 200 ms header timeout passes.
  ServerThread srv(EchoHandler(), 200ms);
  HttpConn conn(srv.port());
  EXPECT_EQ(conn.ReadUntilClosed(), "");
}

// Between requests a connection may wait longer than a header may take, up to the idle
// limit, and is then closed without a word.
TEST(Engine, IdleKeepAliveConnectionIsClosedAtTheIdleLimit) {
  // The idle limit (600 ms) is longer than the header limit (150 ms), so the two can be told
  // apart.
  ServerThread srv(EchoHandler(), {.headerTimeout = 150ms, .idleTimeout = 600ms});
  HttpConn conn(srv.port());
  ASSERT_TRUE(conn.Send(Get("/first")));
  ASSERT_TRUE(conn.Read());
  // 300 ms is past the header limit but under the idle limit, so the connection must still be
  // open.
  std::this_thread::sleep_for(300ms);  // two header limits of idleness
  ASSERT_TRUE(conn.Send(Get("/second")));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /second path=/second query= body=");
  const auto idle = std::chrono::steady_clock::now();
  EXPECT_EQ(conn.ReadUntilClosed(), "");
  // The lower bound of 500 ms leaves slack below the 600 ms idle limit for timer jitter.
  EXPECT_GE(std::chrono::steady_clock::now() - idle, 500ms);
}

TEST(Engine, ShutdownWhenIdleClosesConnectionsAndEndsServe) {
  ServerThread srv(EchoHandler());
  HttpConn conn(srv.port());
  ASSERT_TRUE(conn.Send(Get("/a")));
  ASSERT_TRUE(conn.Read());
  EXPECT_TRUE(srv.server().Shutdown(10s));  // true: nothing was left running
  EXPECT_EQ(conn.ReadUntilClosed(), "");
  // Join yields the result of Serve, which ends with ErrServerClosed rather than success.
  auto served = srv.Join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(base::Is(served.error(), ErrServerClosed));
  // The listener is closed too, so a new request fails.
  EXPECT_FALSE(HttpRequest(srv.port(), "GET", "/a"));
}

TEST(Engine, ShutdownWaitsForHeldRequestUpToTheLimit) {
  auto gate = std::make_shared<Gate>();
  ServerThread srv(EchoHandler(gate), testsupport::OnPool("/hold"));
  HttpConn held(srv.port());
  ASSERT_TRUE(held.Send(Get("/hold")));
  gate->AwaitWaiters(1);
  // With the handler still blocked, Shutdown returns false once 300 ms pass. Serve still returns.
  EXPECT_FALSE(srv.server().Shutdown(300ms));  // the request is still held
  EXPECT_TRUE(base::Is(srv.Join().error(), ErrServerClosed));
  gate->Release();
  auto reply = held.Read();  // the request still finishes, and the connection closes
  ASSERT_TRUE(reply);
  // A reply finished after shutdown tells the client the connection will close.
  EXPECT_EQ(reply->Header("Connection"), "close");
  // With the handler done, a second Shutdown finds nothing running and returns true.
  EXPECT_TRUE(srv.server().Shutdown(10s));
}

TEST(Engine, ShutdownBeforeServe) {
  HttpServer server(EchoHandler(), {.headerTimeout = 5s});
  // A server shut down before Serve reports true, since nothing is running.
  EXPECT_TRUE(server.Shutdown(1s));
  // Port 0 lets the OS pick a free port.
  auto listener = host::listenLoopback(0);
  ASSERT_TRUE(listener);
  // Serve returns at once with ErrServerClosed instead of accepting.
  auto served = server.Serve(std::move(*listener));
  ASSERT_FALSE(served);
  EXPECT_TRUE(base::Is(served.error(), ErrServerClosed));
}

}  // namespace
}  // namespace http
