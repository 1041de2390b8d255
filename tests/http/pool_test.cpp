// The handler pool on its own: a spare thread while tasks run and back to the base after,
// the ceiling and the bounded queue, a task that throws, and a stop that waits for a held
// task only up to its limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/pool.h"
#include "support/http_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testsupport::Gate;

// Polls until pred holds or 5 s pass.
template <class P>
bool Eventually(P pred) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Pool, BlockedTasksKeepOneThreadSpareAndTheExtraThreadsLeaveAfter) {
  Pool pool("test", {.base = 1, .ceiling = 16, .queue = 16, .keepIdle = 50ms});
  EXPECT_EQ(pool.threads(), 1u);
  for (const int k : {1, 3, 6}) {
    Gate gate;
    for (int i = 0; i < k; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }));
    gate.AwaitWaiters(k);
    EXPECT_TRUE(Eventually([&] { return pool.threads() == static_cast<std::size_t>(k) + 1; })) << k << ": " << pool.threads();
    EXPECT_EQ(pool.running(), static_cast<std::size_t>(k));
    gate.Release();
    EXPECT_TRUE(Eventually([&] { return pool.threads() == 1u; })) << k << ": " << pool.threads();
  }
}

TEST(Pool, CeilingThenQueueThenRefusal) {
  Pool pool("test", {.base = 0, .ceiling = 2, .queue = 3});
  Gate gate;
  std::atomic<int> ran{0};
  auto task = [&] {
    gate.Wait();
    ++ran;
  };
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Submit(task)) << i;
  gate.AwaitWaiters(2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(task)) << i;
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(pool.waiting(), 3u);
  EXPECT_FALSE(pool.Submit(task));  // the queue is full
  gate.Release();
  EXPECT_TRUE(Eventually([&] { return ran.load() == 5; }));
  EXPECT_TRUE(pool.Submit(task));  // room again
  EXPECT_TRUE(Eventually([&] { return ran.load() == 6; }));
  EXPECT_LE(pool.threads(), 2u);
}

TEST(Pool, ATaskThatThrowsIsLoggedOnceAndThePoolGoesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  Pool pool("test", {.base = 1, .ceiling = 2, .queue = 8}, base::Logf([&](std::string_view line) {
              std::lock_guard lock(mu);
              lines.emplace_back(line);
            }));
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"http: a task of the test pool failed: boom (later ones are not logged)"}));
}

TEST(Pool, StopWaitsForARunningTaskOnlyUpToItsLimitAndDropsTheQueue) {
  Pool pool("test", {.base = 0, .ceiling = 1, .queue = 4});
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] {
    gate.Wait();
    ++ran;
  }));
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));  // queued behind it
  gate.AwaitWaiters(1);
  EXPECT_FALSE(pool.Stop(50ms));
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));  // stopping: refused
  gate.Release();
  EXPECT_TRUE(pool.Stop(5s));
  EXPECT_EQ(ran.load(), 1);  // the queued one was dropped
  EXPECT_EQ(pool.threads(), 0u);
}

// The last owner of a pool is its own task (as when the engine lets its pools go while a
// handler is stuck, and the handler returns later): the pool goes on that thread, which is
// let go, and the process lives on.
TEST(Pool, ReleasedByItsOwnTaskLetsThatThreadGo) {
  for (const PoolLimits limits : {PoolLimits{.base = 0, .ceiling = 1}, PoolLimits{.base = 2, .ceiling = 4}}) {
    SCOPED_TRACE(limits.ceiling);
    Gate gate;
    auto pool = std::make_shared<Pool>("test", limits);
    const std::weak_ptr<Pool> watch = pool;
    ASSERT_TRUE(pool->Submit([&gate, owner = pool] { gate.Wait(); }));
    gate.AwaitWaiters(1);
    pool.reset();  // the task's closure holds the last owner now
    gate.Release();
    EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
    std::this_thread::sleep_for(50ms);  // the thread that let it go has ended meanwhile
  }
}

}  // namespace
}  // namespace http
