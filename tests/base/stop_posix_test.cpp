// The hang-up signal stops the agent like the termination signal: a desktop session or
// terminal that ends takes the agent, and the PIN dialog it may have open, with it.
#include <gtest/gtest.h>

#include <csignal>

#include "base/stop.h"

namespace {

using namespace std::chrono_literals;

TEST(SignalStop, HangUpStopsAndEndsTheInterception) {
  base::StopContext ctx;
  {
    base::SignalStop signals(ctx);
    ASSERT_EQ(std::raise(SIGHUP), 0);
    EXPECT_TRUE(ctx.WaitFor(10s));
  }
  const auto previous = std::signal(SIGHUP, SIG_DFL);
  EXPECT_EQ(previous, SIG_DFL) << "the hang-up signal keeps a handler after the interception ended";
}

}  // namespace
