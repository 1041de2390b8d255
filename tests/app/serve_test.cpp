/*
 * Drives app::serveUntilStopped with FakeService, whose Serve blocks on its own stop context until
 * Shutdown stops it, and whose Tray wraps a per-test tray body. Shutdown records the limit it
 * received, counts its calls, and notes whether it ran before the tray returned. The tests then
 * check one shutdown with the 3s limit however the run ends: a tray quit, an outside stop, or a
 * serving failure. ErrorSlot is tested to keep only the first error and to give it out once.
 */
#include "app/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"

namespace {

using namespace std::chrono_literals;

// Serve returns this error once shut down; serveUntilStopped must treat it, even wrapped, as a
// normal end.
const base::Error kClosed{"http: Server closed"};

// A service that serves until shut down, or fails at once when given an error.
struct FakeService {
  // shut is separate from the run's context, so Serve ends only through Shutdown.
  base::StopContext shut;
  std::optional<base::Error> failWith;
  std::atomic<int> shutdowns = 0;
  std::chrono::milliseconds limit{0};
  std::atomic<bool> trayReturned = false;
  std::atomic<bool> shutdownBeforeTrayEnd = false;

  app::ServingParts parts(std::function<void(const base::StopContext&)> tray) {
    return app::ServingParts{
        .Serve = [this]() -> base::Status {
          // Failing at once, without waiting, lets the test see a serving failure stop the tray.
          if (failWith) return base::Fail(*failWith);
          shut.Wait();
          return base::Fail(kClosed);
        },
        .Shutdown =
            [this](std::chrono::milliseconds l) {
              // trayReturned is set only after the tray body returns, so this flags a shutdown
              // that came while the tray was still running.
              if (!trayReturned) shutdownBeforeTrayEnd = true;
              limit = l;
              ++shutdowns;
              shut.Stop();
            },
        .Tray =
            [this, tray](const base::StopContext& ctx) {
              tray(ctx);
              trayReturned = true;
            },
        .closedError = kClosed,
        .shutdownLimit = 3s,
    };
  }
};

TEST(ServeUntilStopped, QuitFromTheTrayShutsDownCleanly) {
  FakeService svc;
  base::StopContext ctx;
  // The tray's quit command stops the context; the tray then ends.
  auto failure = app::serveUntilStopped(ctx, svc.parts([](const base::StopContext& c) {
    c.Stop();
    c.Wait();
  }));
  EXPECT_FALSE(failure.has_value());
  EXPECT_EQ(svc.shutdowns, 1);
  EXPECT_EQ(svc.limit, 3s);
  EXPECT_FALSE(svc.shutdownBeforeTrayEnd);
}

TEST(ServeUntilStopped, StopFromOutsideEndsTheTray) {
  FakeService svc;
  base::StopContext ctx;
  // The lambda copies ctx, so stopping the copy must stop the run's context for this test to end.
  std::thread signal([ctx] { ctx.Stop(); });
  auto failure = app::serveUntilStopped(ctx, svc.parts([](const base::StopContext& c) { c.Wait(); }));
  signal.join();
  EXPECT_FALSE(failure.has_value());
  EXPECT_EQ(svc.shutdowns, 1);
}

TEST(ServeUntilStopped, ServingFailureStopsTheTrayAndComesBack) {
  FakeService svc;
  const base::Error broken{"accept: listener broken"};
  svc.failWith = broken;
  base::StopContext ctx;
  auto failure = app::serveUntilStopped(ctx, svc.parts([](const base::StopContext& c) { c.Wait(); }));
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(base::Is(*failure, broken));
  // The tray body only waits, so it returns because the context was stopped after the failure.
  EXPECT_TRUE(ctx.Stopped());
  EXPECT_EQ(svc.shutdowns, 1) << "the shutdown runs even after a failure";
}

TEST(ServeUntilStopped, ClosedErrorWrappedIsNoFailure) {
  FakeService svc;
  svc.failWith = base::Errorf("serve: %w", kClosed);
  base::StopContext ctx;
  auto failure = app::serveUntilStopped(ctx, svc.parts([](const base::StopContext& c) { c.Wait(); }));
  EXPECT_FALSE(failure.has_value());
}

TEST(ErrorSlot, KeepsTheFirstErrorOnce) {
  app::ErrorSlot slot;
  EXPECT_FALSE(slot.Take().has_value());
  const base::Error first{"first"};
  slot.Put(first);
  slot.Put(base::Error("second"));
  auto taken = slot.Take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->SameAs(first));
  EXPECT_FALSE(slot.Take().has_value());
}

}  // namespace
