// The service over the real engine: the engine's own refusals (431, 413, 400) pass the
// CORS layer so a page sees them, /sign answers an over-long body itself, and a /sign held
// by its store does not delay /health or /certificates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/server.h"
#include "httpapi/server.h"
#include "support/fake_store.h"
#include "support/http_client.h"
#include "support/http_server.h"

namespace httpapi {
namespace {

using testsupport::Gate;
using testsupport::HttpConn;
using testsupport::HttpRequest;
using testsupport::ServerThread;

constexpr std::string_view kGood = "https://good.example";

Server MakeServer(std::shared_ptr<testsupport::FakeStore> store = std::make_shared<testsupport::FakeStore>()) {
  Config cfg;
  cfg.Store = std::move(store);
  cfg.AllowOrigin = [](std::string_view origin) { return origin == kGood; };
  return Server::New(std::move(cfg));
}

// The engine configured as start-up configures it.
std::unique_ptr<ServerThread> Serve(const Server& s) {
  return std::make_unique<ServerThread>(s.Handler(), http::ServerOptions{.refusals = s.RefusalHandler()});
}

TEST(Refusals, PassTheCorsLayer) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool cors;
  };
  const std::string good = "Origin: " + std::string(kGood) + "\r\n";
  const std::string sign = "POST /sign HTTP/1.1\r\nHost: x\r\n" + good + "X-Tavro-Sign: 1\r\n";
  const std::string over = std::to_string(http::kMaxRequestBody + 1);
  std::string chunks;
  for (std::size_t sent = 0; sent <= http::kMaxRequestBody; sent += 0x10000) chunks += "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  const std::string invalid = "{\"error\":\"invalid JSON body\"}\n";
  const std::vector<Case> cases{
      {"header block too large", "GET /health HTTP/1.1\r\nHost: x\r\n" + good + "X-Pad: " +
                                     std::string(http::kMaxRequestHeader, 'p') + "\r\n\r\n",
       431, "431 Request Header Fields Too Large", true},
      {"header block too large, refused origin",
       "GET /health HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\nX-Pad: " +
           std::string(http::kMaxRequestHeader, 'p') + "\r\n\r\n",
       431, "431 Request Header Fields Too Large", false},
      {"trailer too large", sign + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n0\r\nX-T: " +
                                std::string(2 * http::kMaxRequestHeader, 't') + "\r\n\r\n",
       431, "431 Request Header Fields Too Large", true},
      {"body too large for /certificates",
       "POST /certificates HTTP/1.1\r\nHost: x\r\n" + good + "X-Tavro-Sign: 1\r\nContent-Length: " + over + "\r\n\r\n",
       413, "413 Request Entity Too Large", true},
      {"body too large for /sign", sign + "Content-Length: " + over + "\r\n\r\n", 400, invalid, true},
      {"chunked body too large for /sign", sign + "Transfer-Encoding: chunked\r\n\r\n" + chunks, 400, invalid, true},
      {"body too large for /sign without the sign header",
       "POST /sign HTTP/1.1\r\nHost: x\r\n" + good + "Content-Length: " + over + "\r\n\r\n", 403,
       "{\"error\":\"missing X-Tavro-Sign header\"}\n", true},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n" + good + "\r\n", 400,
       "400 Bad Request: missing required Host header", true},
      {"bad percent escape", "GET /he%zz HTTP/1.1\r\nHost: x\r\n" + good + "\r\n", 400, "400 Bad Request", true},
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
    EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), c.cors ? kGood : "") << c.name;
    EXPECT_EQ(reply->Header("Vary"), c.cors ? "Origin" : "") << c.name;
    EXPECT_EQ(reply->Header("Connection"), "close") << c.name;
    auto health = HttpRequest(srv->port(), "GET", "/health");  // still serving
    ASSERT_TRUE(health) << c.name;
    EXPECT_EQ(health->status, 200) << c.name;
  }
}

TEST(Refusals, HeldSignDelaysNeitherHealthNorCertificates) {
  auto gate = std::make_shared<Gate>();
  auto store = std::make_shared<testsupport::FakeStore>();
  store->sign = [gate](std::string_view, std::span<const std::uint8_t>) -> base::Result<signer::Signature> {
    gate->Wait();  // a PIN dialog nobody answers
    return base::Fail(signer::ErrNoCertificate);
  };
  const Server s = MakeServer(store);
  auto srv = Serve(s);
  const std::vector<std::string> signing{"Origin: " + std::string(kGood), "X-Tavro-Sign: 1"};
  HttpConn held(srv->port());
  const std::string body = R"({"digest":")" + std::string(64, '0') + R"(","thumbprint":"ab"})";
  ASSERT_TRUE(held.Send("POST /sign HTTP/1.1\r\nHost: x\r\nOrigin: " + std::string(kGood) +
                        "\r\nX-Tavro-Sign: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  gate->AwaitWaiters(1);
  for (int i = 0; i < 3; ++i) {
    auto health = HttpRequest(srv->port(), "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto certificates = HttpRequest(srv->port(), "POST", "/certificates", signing);
    ASSERT_TRUE(certificates);
    EXPECT_EQ(certificates->status, 200);
  }
  gate->Release();
  auto signed_reply = held.Read();
  ASSERT_TRUE(signed_reply);
  EXPECT_EQ(signed_reply->status, 404);
}

}  // namespace
}  // namespace httpapi
