/*
 * Checks that tray::Run returns once its StopContext is stopped from another thread, and that
 * Options::logf does nothing until Logf is set, then formats and forwards.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Tray, RunReturnsWhenStoppedFromAnotherThread) {
  base::StopContext ctx;
  std::thread stopper([ctx] { ctx.Stop(); });
  tray::Options opts;
  opts.Version = "1.1.2";
  opts.Port = 13913;
  tray::Run(ctx, opts);
  stopper.join();
  EXPECT_TRUE(ctx.Stopped());
}

TEST(Tray, LogfWithoutALogFunctionDoesNothing) {
  tray::Options opts;
  opts.logf("tray %s", "started");  // must not crash
  std::string got;
  opts.Logf = base::Logf([&](std::string_view m) { got = m; });
  opts.logf("tray icon on port %d", 13913);
  EXPECT_EQ(got, "tray icon on port 13913");
}

}  // namespace
