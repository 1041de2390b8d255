#include "base/log.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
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

using Clock = std::chrono::steady_clock;

// Kinds tracked one by one; the formats of a program are far fewer. Past it every new kind
// shares one count.
constexpr std::size_t kMaxKinds = 256;

std::string Line(std::string_view message, bool utc, std::size_t bound) {
  std::string line = LogStamp(std::time(nullptr), utc);
  if (message.size() <= bound) {
    line.append(message);
  } else {
    std::size_t cut = bound;
    // Back to the start of a UTF-8 sequence (one is at most four bytes long).
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80; ++i) --cut;
    line.append(message.substr(0, cut));
    line += Sprintf("\u2026 (%d more bytes not logged)", message.size() - cut);
  }
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

std::string IntervalText(std::chrono::milliseconds interval) {
  if (interval.count() % 1000 == 0) return Sprintf("%d s", interval.count() / 1000);
  return Sprintf("%d ms", interval.count());
}

// The lines of one format in its current interval.
struct Kind {
  Clock::time_point start;
  std::size_t written = 0;
  std::uint64_t leftOut = 0;  // since the last line that said so
};

// What the log function and its writer share. Counters: every queued line is settled once,
// when written or when dropped; Flush waits on them.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  Queue(LogOutput out, bool utcStamps, LogLimits lim) : output_(std::move(out)), utc_(utcStamps), limits_(lim) {}

  bool Admit(std::string_view format) {
    const auto now = Clock::now();
    std::unique_lock lock(mutex_);
    Kind& kind = KindOf(format, now);
    if (now - kind.start >= limits_.kindInterval) {
      kind.start = now;
      kind.written = 0;
    }
    if (kind.written < limits_.kindLines) {
      ++kind.written;
      // What was left out comes before this line, so that the log keeps the order of events.
      ReportLeftOut(std::nullopt);
      return true;
    }
    if (kind.leftOut++ == 0) {
      ++pendingKinds_;
      // A writer says it at the end of the interval, should no other line come first.
      if (writing_) {
        work_.notify_one();
      } else {
        StartWriter(lock, false);
      }
    }
    return false;
  }

  void Push(std::string_view message) {
    std::string line = Line(message, utc_, limits_.lineBytes);
    std::unique_lock lock(mutex_);
    Enqueue(std::move(line));
    if (writing_) {
      work_.notify_one();
    } else {
      StartWriter(lock, true);
    }
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = accepted_;
    return progress_.wait_for(lock, limit, [&] { return settled_ >= target; });
  }

  // The last copy of the log function is going: what is queued or still to be said is
  // written, waiting at most closeWait for it.
  void Close() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    if (writing_) {
      work_.notify_one();
    } else if (!lines_.empty() || unreported_ != 0 || pendingKinds_ != 0) {
      StartWriter(lock, true);
    }
    const bool ended = progress_.wait_for(lock, limits_.closeWait, [&] { return !writing_; });
    std::thread last = std::move(writer_);
    lock.unlock();
    if (!last.joinable()) return;
    // One stuck in a write is left behind with the queue it holds (the process ends it).
    if (ended) last.join(); else last.detach();
  }

 private:
  Kind& KindOf(std::string_view format, Clock::time_point now) {
    auto found = kinds_.find(format);
    if (found == kinds_.end()) {
      if (kinds_.size() >= kMaxKinds) format = {};
      found = kinds_.try_emplace(std::string(format), Kind{.start = now}).first;
    }
    return found->second;
  }

  void Enqueue(std::string line) {
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    ++accepted_;
    // The oldest waiting lines give way: the newest say what is happening now, and the
    // last line of a stop is always among them.
    while (bytes_ > limits_.bytes && lines_.size() > 1) {
      bytes_ -= lines_.front().size();
      lines_.pop_front();
      ++unreported_;
      ++settled_;
    }
  }

  // Queues one line for each kind with lines left out: every such kind, or (given a time)
  // those whose interval has ended by then.
  void ReportLeftOut(std::optional<Clock::time_point> endedBy) {
    if (pendingKinds_ == 0) return;
    for (auto& [format, kind] : kinds_) {
      if (kind.leftOut == 0 || (endedBy && *endedBy - kind.start < limits_.kindInterval)) continue;
      Enqueue(Line(Sprintf("log: %d more line(s) like %q left out (at most %d of one kind per %s)", kind.leftOut,
                           format.empty() ? std::string_view("(any other)") : std::string_view(format),
                           limits_.kindLines, IntervalText(limits_.kindInterval)),
                   utc_, limits_.lineBytes));
      kind.leftOut = 0;
      --pendingKinds_;
    }
  }

  // The earliest end of an interval with lines left out.
  std::optional<Clock::time_point> NextReport() const {
    std::optional<Clock::time_point> next;
    if (pendingKinds_ == 0) return next;
    for (const auto& [format, kind] : kinds_) {
      if (kind.leftOut != 0 && (!next || kind.start + limits_.kindInterval < *next)) {
        next = kind.start + limits_.kindInterval;
      }
    }
    return next;
  }

  // Starts the writer thread (lock held, none running). Without a thread to be had, the
  // caller writes the queue out itself when writeHere, else leaves it for the next line.
  void StartWriter(std::unique_lock<std::mutex>& lock, bool writeHere) {
    // The previous writer has ended (it let go of the lock for the last time): its handle
    // only waits to be joined.
    if (writer_.joinable()) writer_.join();
    try {
      writer_ = std::thread([self = shared_from_this()] {
        std::unique_lock lock(self->mutex_);
        self->Drain(lock, true);
      });
      writing_ = true;
    } catch (const std::system_error&) {
      if (!writeHere) return;
      writing_ = true;
      Drain(lock, false);
    }
  }

  // Writes until nothing is left to write; a thread then lingers for more, and stays while
  // lines left out are still to be said. Ends with writing_ false.
  void Drain(std::unique_lock<std::mutex>& lock, bool linger) {
    auto idleSince = Clock::now();
    for (;;) {
      if (closing_) {
        ReportLeftOut(std::nullopt);  // nothing left unsaid at the end
      } else {
        ReportLeftOut(Clock::now());
      }
      if (!lines_.empty() || unreported_ != 0) {
        WriteOut(lock);
        idleSince = Clock::now();
        continue;
      }
      if (closing_ || !linger) break;
      const auto next = NextReport();
      const auto lingerEnd = idleSince + limits_.writerLinger;
      if (!next && Clock::now() >= lingerEnd) break;
      work_.wait_until(lock, next ? *next : lingerEnd);
    }
    writing_ = false;
    progress_.notify_all();
  }

  // Takes everything waiting and writes it without the lock.
  void WriteOut(std::unique_lock<std::mutex>& lock) {
    std::string run;
    if (unreported_ != 0) {
      run = Line(Sprintf("log: %d line(s) dropped while the log output was not keeping up", unreported_), utc_,
                 limits_.lineBytes);
      unreported_ = 0;
    }
    std::uint64_t taken = 0;
    for (; !lines_.empty(); lines_.pop_front(), ++taken) run += lines_.front();
    bytes_ = 0;
    lock.unlock();
    try {
      output_(run);
    } catch (...) {  // an output that throws loses its lines, not the process
    }
    lock.lock();
    settled_ += taken;
    progress_.notify_all();
  }

  const LogOutput output_;
  const bool utc_;
  const LogLimits limits_;

  std::mutex mutex_;
  std::condition_variable work_;      // lines to write, a report to schedule, or closing
  std::condition_variable progress_;  // lines settled, or the writer ended
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t settled_ = 0;
  std::uint64_t unreported_ = 0;  // dropped since the last line that said so
  std::map<std::string, Kind, std::less<>> kinds_;
  std::size_t pendingKinds_ = 0;  // kinds with lines left out, not yet said
  bool closing_ = false;
  bool writing_ = false;  // a writer runs (a thread, or a caller without one)
  std::thread writer_;    // the last writer thread started
};

// The log function's share: closes the queue when the last copy goes.
class Front {
 public:
  explicit Front(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
  ~Front() { queue_->Close(); }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;
  Queue& queue() const { return *queue_; }

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace

Logf QueuedLog(LogOutput output, bool utc, LogLimits limits) {
  auto front = std::make_shared<Front>(std::make_shared<Queue>(std::move(output), utc, limits));
  return Logf([front](std::string_view message) { front->queue().Push(message); },
              [front](std::chrono::milliseconds limit) { return front->queue().Flush(limit); },
              [front](std::string_view format) { return front->queue().Admit(format); });
}

Logf StreamLog(std::FILE* stream, bool utc) {
  return QueuedLog(
      [stream](std::string_view lines) {
        std::fwrite(lines.data(), 1, lines.size(), stream);
        std::fflush(stream);
        std::clearerr(stream);  // a failed write (a full disk, a closed pipe) does not stop later ones
      },
      utc);
}

}  // namespace base
