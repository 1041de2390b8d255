#include "base/log.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace base {

std::string LogStamp(std::time_t when, bool utc) {
  std::tm tm{};
#if defined(_WIN32)
  if (utc) gmtime_s(&tm, &when); else localtime_s(&tm, &when);
#else
  if (utc) gmtime_r(&when, &tm); else localtime_r(&when, &tm);
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

std::string Line(std::string_view message, bool utc) {
  std::string line = LogStamp(std::time(nullptr), utc);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// What the log function and its writer thread share. Counters: every accepted line is
// settled once, when written or when dropped; Flush waits on them.
struct Queue {
  Queue(LogOutput out, bool utcStamps, LogQueueLimits lim) : output(std::move(out)), utc(utcStamps), limits(lim) {}

  const LogOutput output;
  const bool utc;
  const LogQueueLimits limits;

  std::mutex mutex;
  std::condition_variable work;      // lines to write, or closing
  std::condition_variable progress;  // lines settled, or the writer ended
  std::deque<std::string> lines;
  std::size_t bytes = 0;
  std::uint64_t accepted = 0;
  std::uint64_t settled = 0;
  std::uint64_t unreported = 0;  // dropped since the last line that said so
  bool closing = false;
  bool ended = false;

  void Push(std::string line) {
    {
      const std::lock_guard lock(mutex);
      bytes += line.size();
      lines.push_back(std::move(line));
      ++accepted;
      // The oldest waiting lines give way: the newest say what is happening now, and the
      // last line of a stop is always among them.
      while (bytes > limits.bytes && lines.size() > 1) {
        bytes -= lines.front().size();
        lines.pop_front();
        ++unreported;
        ++settled;
      }
    }
    work.notify_one();
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    const std::uint64_t target = accepted;
    return progress.wait_for(lock, limit, [&] { return settled >= target || ended; }) && settled >= target;
  }

  // The writer thread: takes everything waiting, writes it without the lock, and again.
  void Drain() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return !lines.empty() || unreported != 0 || closing; });
      if (lines.empty() && unreported == 0) break;  // closing, and nothing left
      std::string run;
      if (unreported != 0) {
        run = Line(Sprintf("log: %d line(s) dropped while the log output was not keeping up", unreported), utc);
        unreported = 0;
      }
      std::uint64_t taken = 0;
      for (; !lines.empty(); lines.pop_front(), ++taken) run += lines.front();
      bytes = 0;
      lock.unlock();
      try {
        output(run);
      } catch (...) {  // an output that throws loses its lines, not the process
      }
      lock.lock();
      settled += taken;
      progress.notify_all();
    }
    ended = true;
    progress.notify_all();
  }
};

// Owns the writer thread. When the last copy of the log function lets go, the thread is
// asked to finish and given closeWait to do so; one stuck in a write is left behind with
// the queue it holds (the process ends it).
class Writer {
 public:
  explicit Writer(std::shared_ptr<Queue> q) : queue_(std::move(q)), thread_([q = queue_] { q->Drain(); }) {}
  ~Writer() {
    std::unique_lock lock(queue_->mutex);
    queue_->closing = true;
    queue_->work.notify_one();
    const bool ended = queue_->progress.wait_for(lock, queue_->limits.closeWait, [&] { return queue_->ended; });
    lock.unlock();
    if (ended) thread_.join(); else thread_.detach();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Queue& queue() const { return *queue_; }

 private:
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace

Logf QueuedLog(LogOutput output, bool utc, LogQueueLimits limits) {
  auto queue = std::make_shared<Queue>(std::move(output), utc, limits);
  std::shared_ptr<Writer> writer;
  try {
    writer = std::make_shared<Writer>(queue);
  } catch (const std::exception&) {
    // No thread to be had (a process limit reached): lines are written as they come, one
    // caller at a time, which is still a log.
    auto lock = std::make_shared<std::mutex>();
    return Logf([queue, lock](std::string_view message) {
      const std::string line = Line(message, queue->utc);
      const std::lock_guard guard(*lock);
      try {
        queue->output(line);
      } catch (...) {
      }
    });
  }
  return Logf([writer](std::string_view message) { writer->queue().Push(Line(message, writer->queue().utc)); },
              [writer](std::chrono::milliseconds limit) { return writer->queue().Flush(limit); });
}

Logf StreamLog(std::shared_ptr<std::FILE> stream, bool utc) {
  return QueuedLog(
      [stream](std::string_view lines) {
        std::fwrite(lines.data(), 1, lines.size(), stream.get());
        std::fflush(stream.get());
        std::clearerr(stream.get());  // a failed write (a full disk, a closed pipe) does not stop later ones
      },
      utc);
}

Logf StreamLog(std::FILE* stream, bool utc) { return StreamLog(std::shared_ptr<std::FILE>(stream, [](std::FILE*) {}), utc); }

}  // namespace base
