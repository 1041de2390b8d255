// The queued log: callers never wait on its output, a stalled output costs dropped lines
// (counted, and said once the output moves), and the last line of a stop gets through; a
// flood of one kind of line is cut to its rate, a long line to its bound, and the writer
// thread runs only while there is something to write.
#include "base/log.h"

#include <gtest/gtest.h>

#include <atomic>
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

// What an output was given, line by line without stamps; Lines() waits for what is queued.
struct Recorded {
  std::shared_ptr<GatedOutput> out = std::make_shared<GatedOutput>();
  base::Logf logf;
  explicit Recorded(base::LogLimits limits) : logf(base::QueuedLog(GatedOutput::Of(out), true, limits)) {}
  std::vector<std::string> Lines() {
    EXPECT_TRUE(logf.Flush(10s));
    return out->Lines();
  }
};

// A flood of one kind: its first lines, then one line counting the rest, just before the
// next line written; other kinds are not held back by it.
TEST(QueuedLog, FloodOfOneKindIsCutToItsRate) {
  Recorded log({.kindLines = 3, .kindInterval = 1h});
  for (int i = 0; i < 1000; ++i) {
    log.logf("tray open log file: %v", base::Sprintf("attempt %d", i));
    if (i == 0 || i == 500) log.logf("sign origin=%s", "https://a.example");
  }
  log.logf("stopped");
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "tray open log file: attempt 0", "sign origin=https://a.example", "tray open log file: attempt 1",
                "tray open log file: attempt 2",
                "log: 498 more line(s) like \"tray open log file: %v\" left out (at most 3 of one kind per 3600 s)",
                "sign origin=https://a.example",
                "log: 499 more line(s) like \"tray open log file: %v\" left out (at most 3 of one kind per 3600 s)",
                "stopped"}));
}

// With no other line coming, the count is said when the kind's interval ends, and the kind
// is written again after it; a count still open when the log goes is said at the end.
TEST(QueuedLog, LeftOutLinesAreSaidAtTheIntervalsEndOrAtTheEnd) {
  const std::string said = "log: 8 more line(s) like \"click %d\" left out (at most 2 of one kind per 50 ms)";
  Recorded log({.kindLines = 2, .kindInterval = 50ms});
  for (int i = 0; i < 10; ++i) log.logf("click %d", i);
  for (int i = 0; i < 1000 && log.Lines().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"click 0", "click 1", said}));
  log.logf("click %d", 10);
  EXPECT_EQ(log.Lines().back(), "click 10");

  auto out = std::make_shared<GatedOutput>();
  {
    const base::Logf logf = base::QueuedLog(GatedOutput::Of(out), true, {.kindLines = 1, .kindInterval = 1h});
    for (int i = 0; i < 5; ++i) logf("click %d", i);
  }
  EXPECT_EQ(out->Lines(), (std::vector<std::string>{
                              "click 0", "log: 4 more line(s) like \"click %d\" left out (at most 1 of one kind per 3600 s)"}));
}

TEST(QueuedLog, LongMessagesAreCutToTheBound) {
  const std::string devanagari = "\u0915\u093e";  // two characters of three bytes each
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"at the bound", std::string(16, 'a'), std::string(16, 'a')},
      {"over it", std::string(65536, 'a'), std::string(16, 'a') + "\u2026 (65520 more bytes not logged)"},
      {"a character across the bound", std::string(14, 'a') + devanagari,
       std::string(14, 'a') + "\u2026 (6 more bytes not logged)"},
      {"a line end past the bound", std::string(20, 'a') + "\n", std::string(16, 'a') + "\u2026 (5 more bytes not logged)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded log({.lineBytes = 16});
    log.logf("%s", c.message);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
}

// The writer thread ends once idle; the next line starts another (each thread counts its
// own calls).
TEST(QueuedLog, WriterThreadEndsWhenIdle) {
  static thread_local int callsInThisThread = 0;
  auto firstInThread = std::make_shared<std::atomic<bool>>(false);
  const base::Logf logf = base::QueuedLog(
      [firstInThread](std::string_view) { firstInThread->store(++callsInThisThread == 1); }, true,
      {.writerLinger = 1ms});
  logf("first");
  ASSERT_TRUE(logf.Flush(10s));
  bool newThread = false;
  for (int i = 0; i < 200 && !newThread; ++i) {
    std::this_thread::sleep_for(20ms);
    logf("again");
    ASSERT_TRUE(logf.Flush(10s));
    newThread = firstInThread->load();
  }
  EXPECT_TRUE(newThread) << "the same writer thread wrote every line";
}

TEST(QueuedLog, DefaultMadeLogHasNothingToFlush) { EXPECT_TRUE(base::Logf().Flush(0ms)); }

}  // namespace
