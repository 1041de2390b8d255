// Port binding and the single-instance probe, against real loopback listeners: foreign
// servers, a copy of this program, a silent holder and a TIME_WAIT rebind.
#include <gtest/gtest.h>

#include <cerrno>

#include "host/bind.h"
#include "httpapi/server.h"
#include "support/http_client.h"
#include "support/http_server.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerThread;

#ifdef _WIN32
// The platform's address-in-use code, compared against the raw value of the bind error.
constexpr int kAddressInUse = 10048;  // WSAEADDRINUSE
#else
constexpr int kAddressInUse = EADDRINUSE;
#endif

// A port that was free a moment ago.
int FreePort() {
  // Port 0 lets the system pick a port. The listener closes when l goes out of scope, which leaves
  // that port free.
  auto l = listenLoopback(0);
  EXPECT_TRUE(l);
  return l ? l->port() : 0;
}

// A server that answers every request with the given status and body.
http::Handler Answer(int status, std::string body) {
  // The status and body are captured by value, so the handler outlives the arguments.
  return [status, body](const http::Request&, http::Response& w) {
    w.status = status;
    w.Set("Content-Type", "application/json");
    w.body = body;
  };
}

// This program's own handler, as a running copy serves it.
http::Handler OurHandler() {
  // The store only needs to exist; the probe checks the reply's host member, not the store.
  httpapi::Config cfg;
  cfg.Store = std::make_shared<testsupport::NamedStore>("fake");
  return httpapi::Server::New(std::move(cfg)).Handler();
}

// A single free port is bound directly; both the reported port and the listener's port must be the
// one asked for.
TEST(Bind, FreePortIsTakenWithoutProbing) {
  const int port = FreePort();
  auto bound = BindFirstFree(std::vector<int>{port});
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->second, port);
  EXPECT_EQ(bound->first.port(), port);
}

// For port 0, the pair's second member is the port the system chose, not 0.
TEST(Bind, PortZeroGivesTheSystemsPick) {
  auto bound = BindFirstFree(std::vector<int>{0});
  ASSERT_TRUE(bound);
  EXPECT_GT(bound->second, 0);
  EXPECT_EQ(bound->first.port(), bound->second);
}

TEST(Bind, SecondListenerOnAHeldPortIsRefused) {
  auto first = listenLoopback(0);
  ASSERT_TRUE(first);
  auto second = listenLoopback(first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().step, "bind");
  EXPECT_EQ(second.error().code.value(), kAddressInUse);
  EXPECT_TRUE(second.error().Text(first->port()).starts_with(base::Sprintf("listen tcp 127.0.0.1:%d: bind: ", first->port())));
}

// A holder that answers 404 is not this program, so the next port is tried.
TEST(Bind, ForeignHolderIsPassedOver) {
  ServerThread foreign(Answer(404, "{}"));
  const int free = FreePort();
  auto bound = BindFirstFree(std::vector<int>{foreign.port(), free});
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->second, free);
}

// Finding a running copy ends the search with ErrAlreadyRunning, even though a free port follows
// in the list.
TEST(Bind, RunningCopyOnALaterPortIsReported) {
  ServerThread foreign(Answer(200, R"({"host":"someone-else"})"));
  ServerThread ours(OurHandler());
  const int free = FreePort();
  auto bound = BindFirstFree(std::vector<int>{foreign.port(), ours.port(), free});
  ASSERT_FALSE(bound);
  EXPECT_TRUE(base::Is(bound.error(), ErrAlreadyRunning));
  EXPECT_EQ(bound.error().Message(), base::Sprintf("tavro-sign is already running on http://127.0.0.1:%d", ours.port()));
}

// When every port is held by others, the message lists the ports and ends with the last bind
// error, which is also kept as the cause.
TEST(Bind, NoFreePortNamesTheListAndTheLastError) {
  ServerThread a(Answer(500, ""));
  ServerThread b(Answer(200, "not json"));
  auto bound = BindFirstFree(std::vector<int>{a.port(), b.port()});
  ASSERT_FALSE(bound);
  EXPECT_FALSE(base::Is(bound.error(), ErrAlreadyRunning));
  const std::string prefix = base::Sprintf("no free loopback port in [%d %d]: listen tcp 127.0.0.1:%d: bind: ", a.port(),
                                           b.port(), b.port());
  EXPECT_TRUE(bound.error().Message().starts_with(prefix)) << bound.error().Message();
  ASSERT_NE(bound.error().Cause(), nullptr);
}

// The silent listener accepts connections at the kernel but never replies, so the probe must give
// up and move on to the free port.
TEST(Bind, SilentHolderCostsOneProbe) {
  auto silent = listenLoopback(0);  // listens, never accepts, never answers
  ASSERT_TRUE(silent);
  const int free = FreePort();
  auto bound = BindFirstFree(std::vector<int>{silent->port(), free});
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->second, free);
}

TEST(Probe, RecognisesOnlyThisProgramsHealthReply) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ours;
  };
  // 9000 spaces after a complete object push the reply past 8192 bytes while the JSON itself ends
  // inside the first 8192.
  const std::string padding(9000, ' ');
  const std::vector<Case> cases{
      {"Exact", 200, R"({"host":"tavro-sign"})", true},
      {"OtherMembersIgnored", 200, R"({"ok":true,"host":"tavro-sign","version":"0"})", true},
      {"NameInCapitals", 200, R"({"HOST":"tavro-sign"})", true},
      {"LastRepeatWins", 200, R"({"host":"x","host":"tavro-sign"})", true},
      {"ValueInCapitals", 200, R"({"host":"TAVRO-SIGN"})", false},
      {"ValueWithSpace", 200, R"({"host":"tavro-sign "})", false},
      {"OtherHost", 200, R"({"host":"other"})", false},
      {"Not200", 201, R"({"host":"tavro-sign"})", false},
      {"TextAfterValue", 200, R"({"host":"tavro-sign"} x)", false},
      {"HostNotText", 200, R"({"host":1})", false},
      {"NotAnObject", 200, R"(["tavro-sign"])", false},
      {"NotJson", 200, "tavro-sign", false},
      {"LongerThan8192", 200, R"({"pad":")" + std::string(9000, 'p') + R"(","host":"tavro-sign"})", false},
      {"CutAt8192StillValid", 200, R"({"host":"tavro-sign"})" + padding, true},
  };
  for (const auto& c : cases) {
    ServerThread srv(Answer(c.status, c.body));
    EXPECT_EQ(isOurHost(srv.port()), c.ours) << c.name;
  }
  // The temporary server lives until the end of the full expression, so it is still serving while
  // isOurHost runs.
  EXPECT_TRUE(isOurHost(ServerThread(OurHandler()).port()));
  EXPECT_FALSE(isOurHost(FreePort()));  // nothing listens
}

// The handler runs on the server's thread, hence the mutex around the recorded requests.
TEST(Probe, SendsNoOriginAndAsksForHealth) {
  std::mutex mu;
  std::vector<http::Request> seen;
  ServerThread srv([&](const http::Request& r, http::Response& w) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    w.body = R"({"host":"tavro-sign"})";
  });
  EXPECT_TRUE(isOurHost(srv.port()));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/health");
  EXPECT_FALSE(seen[0].HasHeader("Origin"));
  EXPECT_FALSE(seen[0].HasHeader("X-Tavro-Sign"));
}

#ifndef _WIN32
// The connection closed by the server leaves its side in TIME_WAIT, and listenLoopback must still
// bind the same port afterwards.
TEST(Bind, RebindWhileAConnectionSitsInTimeWait) {
  auto listener = listenLoopback(0);
  ASSERT_TRUE(listener);
  const int port = listener->port();
  {
    http::HttpServer server(Answer(200, "{}"), {.headerTimeout = 5s});
    std::thread serving([&] { (void)server.Serve(std::move(*listener)); });
    testsupport::HttpConn conn(port);
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(conn.Read());
    ASSERT_TRUE(conn.ReadUntilClosed());  // the server closed first: its side waits in TIME_WAIT
    conn.Close();
    EXPECT_TRUE(server.Shutdown(5s));
    serving.join();
  }
  auto again = listenLoopback(port);
  EXPECT_TRUE(again) << again.error().Text(port);
}
#endif

}  // namespace
}  // namespace host
