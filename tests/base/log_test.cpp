// The queued log: callers never wait on its output, a stalled output costs dropped lines
// (counted, and said once the output moves), and the last line of a stop gets through.
#include "base/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An output that blocks while closed and records every line it is given, without stamps.
struct GatedOutput {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int entered = 0;  // calls begun
  std::vector<std::string> lines;

  void Close() {
    const std::lock_guard lock(mutex);
    open = false;
  }
  void Open() {
    {
      const std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  // Waits until the writer is inside a call (so that it is stuck there while closed).
  void AwaitCall(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= n; });
  }
  std::vector<std::string> Lines() {
    const std::lock_guard lock(mutex);
    return lines;
  }

  static base::LogOutput Of(const std::shared_ptr<GatedOutput>& out) {
    return [out](std::string_view run) {
      std::unique_lock lock(out->mutex);
      ++out->entered;
      out->changed.notify_all();
      out->changed.wait(lock, [&] { return out->open; });
      std::istringstream in{std::string(run)};
      for (std::string line; std::getline(in, line);) out->lines.push_back(line.substr(20));  // the stamp goes
    };
  }
};

TEST(QueuedLog, StalledOutputDropsTheOldestWaitingLinesAndSaysHowMany) {
  auto out = std::make_shared<GatedOutput>();
  // Room for a few lines: each is a 20-byte stamp, "line NN" and a line end.
  const base::Logf logf = base::QueuedLog(GatedOutput::Of(out), true, {.bytes = 5 * 28});
  out->Close();
  logf("first");
  out->AwaitCall(1);  // the writer holds "first" and waits on the output

  // None of these waits for the output.
  for (int i = 10; i < 40; ++i) logf("line %d", i);
  logf("stopped");
  EXPECT_FALSE(logf.Flush(10ms));

  out->Open();
  EXPECT_TRUE(logf.Flush(10s));
  // 30 lines and "stopped" waited, room for 5: the newest stayed, in order.
  EXPECT_EQ(out->Lines(), (std::vector<std::string>{
                              "first", "log: 26 line(s) dropped while the log output was not keeping up", "line 36",
                              "line 37", "line 38", "line 39", "stopped"}));

  // The count starts again: the next stall is reported by itself.
  logf("after");
  EXPECT_TRUE(logf.Flush(10s));
  EXPECT_EQ(out->Lines().back(), "after");
}

TEST(QueuedLog, OneLineLargerThanTheBudgetIsStillWritten) {
  auto out = std::make_shared<GatedOutput>();
  const base::Logf logf = base::QueuedLog(GatedOutput::Of(out), true, {.bytes = 10});
  logf("%s", std::string(100, 'x'));
  EXPECT_TRUE(logf.Flush(10s));
  EXPECT_EQ(out->Lines(), std::vector<std::string>{std::string(100, 'x')});
}

// The last copy going waits a little for the queue, then leaves a stuck writer behind
// instead of waiting for it; the writer finishes its lines once the output moves.
TEST(QueuedLog, LastCopyDoesNotWaitForAStuckOutput) {
  auto out = std::make_shared<GatedOutput>();
  {
    const base::Logf logf = base::QueuedLog(GatedOutput::Of(out), false, {.closeWait = 20ms});
    out->Close();
    logf("stuck");
    out->AwaitCall(1);
    logf("behind");
  }
  out->Open();
  out->AwaitCall(2);
  for (int i = 0; i < 1000 && out->Lines().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(out->Lines(), (std::vector<std::string>{"stuck", "behind"}));
}

TEST(QueuedLog, WritesEverythingBeforeTheLastCopyGoes) {
  auto out = std::make_shared<GatedOutput>();
  {
    const base::Logf logf = base::QueuedLog(GatedOutput::Of(out), true);
    for (int i = 0; i < 100; ++i) logf("n=%d", i);
  }
  const auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.back(), "n=99");
}

TEST(QueuedLog, AnOutputThatThrowsLosesItsLinesOnly) {
  auto calls = std::make_shared<int>(0);
  auto written = std::make_shared<std::vector<std::string>>();
  const base::Logf logf = base::QueuedLog(
      [calls, written](std::string_view run) {
        if ((*calls)++ == 0) throw std::runtime_error("disk gone");
        written->emplace_back(run.substr(20));
      },
      true);
  logf("lost");
  ASSERT_TRUE(logf.Flush(10s));
  logf("kept");
  ASSERT_TRUE(logf.Flush(10s));
  EXPECT_EQ(*written, std::vector<std::string>{"kept\n"});
}

TEST(QueuedLog, DefaultMadeLogHasNothingToFlush) { EXPECT_TRUE(base::Logf().Flush(0ms)); }

}  // namespace
