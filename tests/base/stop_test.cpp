/*
 * Tests StopContext, a copyable stop flag whose copies share one state, and SignalStop, which
 * turns the termination and interrupt signals into a stop of its context. However many threads
 * stop it, each registered callback runs once, and a callback registered afterwards runs at once.
 * A signal, a direct stop or destruction of the SignalStop ends the interception and puts back the
 * default handler.
 */
#include "base/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(StopContext, StopsOnceFromManyThreads) {
  base::StopContext ctx;
  std::atomic<int> calls = 0;
  ctx.OnStop([&] { ++calls; });
  EXPECT_FALSE(ctx.WaitFor(1ms));

  std::vector<std::thread> threads;
  // Each thread captures its own copy; because copies share the flag, all eight race on one stop,
  // and the callback count of one shows that only the first takes effect.
  for (int i = 0; i < 8; ++i) threads.emplace_back([copy = ctx] { copy.Stop(); });
  ctx.Wait();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ctx.Stopped());
  EXPECT_TRUE(ctx.WaitFor(0ms));
  EXPECT_EQ(calls, 1);

  // Registered after the stop: runs at once.
  bool late = false;
  ctx.OnStop([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(StopContext, CopiesShareTheFlag) {
  base::StopContext a;
  base::StopContext b = a;
  base::StopContext other;
  b.Stop();
  EXPECT_TRUE(a.Stopped());
  EXPECT_FALSE(other.Stopped());
}

// After the interception ends, the signal has its default action again.
bool sigtermIsDefault() {
  // std::signal returns the handler it replaces, so this call both reads SIGTERM's disposition and
  // resets it to the default.
  auto previous = std::signal(SIGTERM, SIG_DFL);
  return previous == SIG_DFL;
}

TEST(SignalStop, TerminationSignalStopsAndEndsTheInterception) {
  base::StopContext ctx;
  base::SignalStop signals(ctx);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(ctx.WaitFor(10s));
  // The watcher releases the signals before it stops the context.
  EXPECT_TRUE(sigtermIsDefault());
}

TEST(SignalStop, InterruptSignalStops) {
  base::StopContext ctx;
  base::SignalStop signals(ctx);
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_TRUE(ctx.WaitFor(10s));
}

TEST(SignalStop, StoppingTheContextEndsTheInterception) {
  base::StopContext ctx;
  base::SignalStop signals(ctx);
  ctx.Stop();
  EXPECT_TRUE(sigtermIsDefault());
}

TEST(SignalStop, DestructionWithoutASignalLeavesTheContextRunning) {
  base::StopContext ctx;
  { base::SignalStop signals(ctx); }
  EXPECT_FALSE(ctx.Stopped());
  EXPECT_TRUE(sigtermIsDefault());
}

}  // namespace
