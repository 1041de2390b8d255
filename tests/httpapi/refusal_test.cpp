// The service over the real engine, configured as start-up configures it: every refusal the
// engine makes itself is a JSON error with the CORS headers, /sign answers an over-long body
// itself, a /sign held by its store does not delay /health or /certificates, and a /sign
// withdrawn at shutdown gets the one answer of a withdrawn request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/server.h"
#include "httpapi/server.h"
#include "support/fake_store.h"
#include "support/http_client.h"
#include "support/http_server.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;
using testsupport::HttpConn;
using testsupport::HttpRequest;
using testsupport::ServerThread;

// The one origin MakeServer accepts; replies to it must carry the CORS headers.
constexpr std::string_view kGood = "https://good.example";

// A store whose listing fails with an exception (a fault the handler does not expect) and
// whose signing waits until its request is withdrawn.
class TroubledStore final : public signer::Store {
 public:
  // Throws rather than returning an error, which gives the "handler failure" case its 500 from the
  // engine.
  base::Result<std::vector<signer::Candidate>> Candidates() const override { throw std::runtime_error("driver fault"); }
  std::string Name() const override { return "troubled"; }
  base::Result<signer::Signature> Sign(std::string_view, std::span<const std::uint8_t>) const override {
    // A plain Sign fails at once.
    return base::Fail(signer::ErrNoCertificate);
  }
  // Increments waiting_ and notifies, so AwaitWaiting can wake. The wait predicate is never true,
  // so the stop_token overload returns only once cancel is requested; the wrapped cancellation
  // error it then returns must not reach the client.
  base::Result<signer::Signature> SignFor(std::string_view, std::span<const std::uint8_t>, std::string_view,
                                          std::stop_token cancel) const override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, cancel, [] { return false; });
    return base::Fail(base::Errorf("token %q: ask for the PIN: %w", "t", base::Error("dialog closed", signer::ErrCancelled)));
  }
  // Blocks until n SignFor calls have started waiting, letting a test act only once a request is
  // inside the store.
  void AwaitWaiting(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  // mutable because SignFor and AwaitWaiting are const overrides that must still lock and count.
  mutable std::mutex mu_;
  // The _any variant is needed for the wait overload that takes a stop_token.
  mutable std::condition_variable_any cv_;
  mutable int waiting_ = 0;
};

Server MakeServer(std::shared_ptr<const signer::Store> store = std::make_shared<testsupport::FakeStore>()) {
  Config cfg;
  cfg.Store = std::move(store);
  cfg.AllowOrigin = [](std::string_view origin) { return origin == kGood; };
  return Server::New(std::move(cfg));
}

// The engine configured as start-up configures it, with the options given.
std::unique_ptr<ServerThread> Serve(const Server& s, http::ServerOptions options = {}) {
  // Sets the placement and the refusal handler as start-up does. Without RefusalHandler, the
  // engine's own refusals would not produce the JSON and CORS replies these tests expect.
  options.placement = Server::Placement;
  options.refusals = s.RefusalHandler();
  return std::make_unique<ServerThread>(s.Handler(), std::move(options));
}

// The digest is 64 '0' characters and the thumbprint is "ab". extra goes before Content-Length,
// which is computed from the body, so the length stays correct whatever is added.
std::string SignRequest(std::string_view extra = "") {
  const std::string body = R"({"digest":")" + std::string(64, '0') + R"(","thumbprint":"ab"})";
  return "POST /sign HTTP/1.1\r\nHost: x\r\nOrigin: " + std::string(kGood) + "\r\nX-Tavro-Sign: 1\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Refusals, EveryEngineRefusalIsJsonWithTheCorsHeaders) {
  // kPlain serves defaults, kNoQueue has options under which the /sign case is refused at once,
  // and kNoMemory sets requestMemory to 1 so the shared request memory is spent from the start.
  // All three share one Server.
  enum class Setup { kPlain, kNoQueue, kNoMemory };
  struct Case {
    const char* name;
    Setup setup;
    std::string request;
    int status;
    std::string error;  // the "error" text
    bool cors;
  };
  const std::string good = "Origin: " + std::string(kGood) + "\r\n";
  const std::string signing = good + "X-Tavro-Sign: 1\r\n";
  const std::string sign = "POST /sign HTTP/1.1\r\nHost: x\r\n" + signing;
  // One full header limit of padding, so any header block that includes it exceeds the limit. The
  // trailer case uses it twice.
  const std::string pad(http::kMaxRequestHeader, 'p');
  const std::vector<Case> cases{
      {"malformed header line", Setup::kPlain, "GET /health HTTP/1.1\r\nHost: x\r\n" + good + "Bad Line\r\n\r\n", 400,
       "malformed request", true},
      {"HTTP/1.1 without Host", Setup::kPlain, "GET /health HTTP/1.1\r\n" + good + "\r\n", 400, "missing Host header", true},
      {"bad percent escape", Setup::kPlain, "GET /he%zz HTTP/1.1\r\nHost: x\r\n" + good + "\r\n", 400,
       "malformed request target", true},
      {"body too large for /certificates", Setup::kPlain,
       "POST /certificates HTTP/1.1\r\nHost: x\r\n" + signing + "Content-Length: " +
           std::to_string(http::kMaxRequestBody + 1) + "\r\n\r\n",
       413, "request body too large", true},
      {"header block too large", Setup::kPlain, "GET /health HTTP/1.1\r\nHost: x\r\n" + good + "X-Pad: " + pad + "\r\n\r\n",
       431, "request header too large", true},
      {"header block too large, refused origin", Setup::kPlain,
       "GET /health HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\nX-Pad: " + pad + "\r\n\r\n", 431,
       "request header too large", false},
      {"trailer too large", Setup::kPlain,
       sign + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n0\r\nX-T: " + pad + pad + "\r\n\r\n", 431,
       "request header too large", true},
      {"handler failure", Setup::kPlain, "POST /certificates HTTP/1.1\r\nHost: x\r\n" + signing + "\r\n", 500,
       "the request could not be handled", true},
      {"reply that cannot be sent", Setup::kPlain,
       "GET //" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n" + good + "\r\n", 500,
       "the reply could not be sent", true},
      {"handler queue full", Setup::kNoQueue, SignRequest(), 503, "too many requests are waiting; try again later", true},
      {"request memory spent", Setup::kNoMemory,
       "GET /health HTTP/1.1\r\nHost: x\r\n" + good + "X-Pad: " + std::string(2 * http::kRequestAllowance, 'p') + "\r\n\r\n",
       503, "too many large requests are arriving at once; try again later", true},
  };
  // TroubledStore makes /certificates throw, which turns the "handler failure" case into a 500.
  const Server s = MakeServer(std::make_shared<TroubledStore>());
  std::map<Setup, std::unique_ptr<ServerThread>> servers;
  servers[Setup::kPlain] = Serve(s);
  servers[Setup::kNoQueue] = Serve(s, {.blockingThreads = {.base = 0, .ceiling = 1, .queue = 0}});
  servers[Setup::kNoMemory] = Serve(s, {.requestMemory = 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = servers.at(c.setup)->port();
    HttpConn conn(port);
    ASSERT_TRUE(conn.Send(c.request));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, "{\"error\":\"" + c.error + "\"}\n");
    EXPECT_EQ(reply->Header("Content-Type"), "application/json");
    // The refused-origin case expects these headers to be empty.
    EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), c.cors ? kGood : "");
    EXPECT_EQ(reply->Header("Vary"), c.cors ? "Origin" : "");
    EXPECT_EQ(reply->Header("Access-Control-Allow-Methods"), c.cors ? "GET, POST, OPTIONS" : "");
    // Every engine refusal closes its connection.
    EXPECT_EQ(reply->Header("Connection"), "close");
    // A new connection after each refusal proves the server is still answering.
    auto health = HttpRequest(port, "GET", "/health");  // still serving
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
}

// /sign reads its body through a limit of its own and answers what it cannot read as it
// answers any bad body; its gate still runs first.
TEST(Refusals, SignAnswersABodyTooLargeItself) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string sign = "POST /sign HTTP/1.1\r\nHost: x\r\nOrigin: " + std::string(kGood) + "\r\nX-Tavro-Sign: 1\r\n";
  const std::string over = std::to_string(http::kMaxRequestBody + 1);
  std::string chunks;
  // Appends 64 KiB chunks (hex 10000) while the running total is at most the limit, so the chunked
  // body ends just past kMaxRequestBody. No terminating zero chunk is sent, so the reply must come
  // before the body ends.
  for (std::size_t sent = 0; sent <= http::kMaxRequestBody; sent += 0x10000) chunks += "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  const std::string invalid = "{\"error\":\"invalid JSON body\"}\n";
  // An over-long body gets the same 400 as unreadable JSON rather than the engine's 413. The third
  // case shows that the gate's 403 comes first.
  const std::vector<Case> cases{
      {"announced", sign + "Content-Length: " + over + "\r\n\r\n", 400, invalid},
      {"chunked", sign + "Transfer-Encoding: chunked\r\n\r\n" + chunks, 400, invalid},
      {"without the sign header", "POST /sign HTTP/1.1\r\nHost: x\r\nOrigin: " + std::string(kGood) + "\r\nContent-Length: " + over + "\r\n\r\n",
       403, "{\"error\":\"missing X-Tavro-Sign header\"}\n"},
  };
  const Server s = MakeServer();
  auto srv = Serve(s);
  for (const auto& c : cases) {
    HttpConn conn(srv->port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), kGood) << c.name;
  }
}

TEST(Refusals, HeldSignDelaysNeitherHealthNorCertificates) {
  auto gate = std::make_shared<Gate>();
  auto store = std::make_shared<testsupport::FakeStore>();
  // The sign call blocks on the gate and then fails with ErrNoCertificate, which the held client
  // receives as the 404 checked at the end.
  store->sign = [gate](std::string_view, std::span<const std::uint8_t>) -> base::Result<signer::Signature> {
    gate->Wait();  // a PIN dialog nobody answers
    return base::Fail(signer::ErrNoCertificate);
  };
  const Server s = MakeServer(store);
  auto srv = Serve(s);
  const std::vector<std::string> signing{"Origin: " + std::string(kGood), "X-Tavro-Sign: 1"};
  HttpConn held(srv->port());
  ASSERT_TRUE(held.Send(SignRequest()));
  // Probes only once the /sign is inside the store, so the requests below run while it is held.
  gate->AwaitWaiters(1);
  for (int i = 0; i < 3; ++i) {
    auto health = HttpRequest(srv->port(), "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto certificates = HttpRequest(srv->port(), "POST", "/certificates", signing);
    ASSERT_TRUE(certificates);
    EXPECT_EQ(certificates->status, 200);
  }
  // Without this release, the held request would never finish and Read would wait.
  gate->Release();
  auto signed_reply = held.Read();
  ASSERT_TRUE(signed_reply);
  EXPECT_EQ(signed_reply->status, 404);
}

// The agent stops while one /sign is in its PIN dialog and another waits for a thread: both
// clients get the answer of a withdrawn request, not a token failure.
TEST(Refusals, SignsWithdrawnAtShutdownGetTheOneAnswer) {
  auto store = std::make_shared<TroubledStore>();
  const Server s = MakeServer(store);
  // One blocking thread and a queue of four: the first /sign takes the thread, and the second
  // waits in the queue.
  auto srv = Serve(s, {.blockingThreads = {.base = 0, .ceiling = 1, .queue = 4}});
  HttpConn inDialog(srv->port()), queued(srv->port());
  ASSERT_TRUE(inDialog.Send(SignRequest()));
  // The first request must be waiting inside SignFor before the second is sent, so the two end up
  // in different states.
  store->AwaitWaiting(1);
  ASSERT_TRUE(queued.Send(SignRequest()));
  // Time for the engine to read the second request and queue it; a slower engine could still be
  // reading it when Shutdown runs.
  std::this_thread::sleep_for(100ms);  // read, and queued behind the first
  // Shutdown must finish within 5 s. The first SignFor returns only when its stop_token is
  // cancelled, so this also checks that shutdown requests that cancellation.
  EXPECT_TRUE(srv->server().Shutdown(5s));
  for (auto* conn : {&inDialog, &queued}) {
    auto reply = conn->Read();
    ASSERT_TRUE(reply);
    // Both the request in the dialog and the queued one get the same withdrawn reply, not the
    // store's cancellation error.
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "{\"error\":\"the request was withdrawn\"}\n");
    EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), kGood);
  }
}

}  // namespace
}  // namespace httpapi
