// Server assembly: the configuration it fills and the port it binds.
#include <gtest/gtest.h>

#include "build_config.h"
#include "host/bind.h"
#include "host/build.h"
#include "support/http_server.h"

namespace host {
namespace {

TEST(Build, FillsTheConfigurationAndBinds) {
  auto store = std::make_shared<testsupport::NamedStore>("fake");
  auto roots = std::make_shared<crypto::CertPool>();
  std::vector<std::string> logged;
  auto built = Build(store, std::vector<int>{0}, roots, nullptr, true, {"https://extra.example"}, false,
                     base::Logf([&](std::string_view m) { logged.emplace_back(m); }));
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_GT(built->port, 0);
  EXPECT_EQ(built->listener.port(), built->port);

  const httpapi::Config& cfg = built->server.cfg();
  EXPECT_EQ(cfg.Store, store);
  EXPECT_TRUE(cfg.Policy.RequireChainVerified);
  EXPECT_EQ(cfg.Trust.Roots, roots);
  EXPECT_EQ(cfg.Trust.Intermediates, nullptr);
  EXPECT_TRUE(cfg.AllowOrigin(TAVRO_ORIGIN_BARE));
  EXPECT_TRUE(cfg.AllowOrigin("https://extra.example"));
  EXPECT_FALSE(cfg.AllowOrigin("http://localhost:3000"));
  const auto now = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(cfg.Now() - now), std::chrono::minutes(1));
  cfg.Logf("line %d", 1);
  EXPECT_EQ(logged, std::vector<std::string>{"line 1"});
  EXPECT_FALSE(built->server.autostart());
}

TEST(Build, LoopbackFlagReachesTheOriginTest) {
  auto built = Build(std::make_shared<testsupport::NamedStore>("fake"), std::vector<int>{0}, nullptr, nullptr, false, {},
                     true);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->server.cfg().AllowOrigin("http://localhost:3000"));
  EXPECT_FALSE(built->server.cfg().Policy.RequireChainVerified);
  built->server.cfg().Logf("no sink given: %s", "nothing happens");
}

TEST(Build, RunningCopyErrorPassesThrough) {
  httpapi::Config cfg;
  cfg.Store = std::make_shared<testsupport::NamedStore>("fake");
  testsupport::ServerThread running(httpapi::Server::New(std::move(cfg)).Handler());
  auto built = Build(std::make_shared<testsupport::NamedStore>("fake"), std::vector<int>{running.port()}, nullptr, nullptr,
                     false, {}, false);
  ASSERT_FALSE(built);
  EXPECT_TRUE(base::Is(built.error(), ErrAlreadyRunning));
}

}  // namespace
}  // namespace host
