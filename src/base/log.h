// The log function shared by every component: printf-style with the placeholder rules of
// format.h, one whole line per call, safe to call from several threads at once. A
// default-made Logf does nothing. The queued forms never make a caller wait on the disk or
// a pipe: lines go to a bounded queue that a writer thread empties, a thread that runs only
// while there is something to write. They also keep a flood from filling the log: each
// message is cut to a bound, and lines of one kind (one format text) are limited per
// interval, the rest counted and said in one line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"

namespace base {

class Logf {
 public:
  // Receives each formatted message (without a line end unless the format had one).
  using Sink = std::function<void(std::string_view message)>;
  // Waits until every message handed to the sink so far has reached its destination, or
  // until the limit passes; true when they have.
  using Flusher = std::function<bool(std::chrono::milliseconds limit)>;
  // Says from the format alone whether its line is written; asked before the message is
  // formatted, so that a line left out costs no formatting.
  using Admitter = std::function<bool(std::string_view format)>;

  Logf() = default;
  explicit Logf(Sink sink, Flusher flush = {}, Admitter admit = {})
      : parts_(std::make_shared<const Parts>(Parts{std::move(sink), std::move(flush), std::move(admit)})) {}

  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    if (parts_ && (!parts_->admit || parts_->admit(format))) parts_->sink(Format(format, {FmtArg(args)...}));
  }
  explicit operator bool() const { return parts_ != nullptr; }

  // See Flusher; a log that writes as it is called has nothing to wait for.
  bool Flush(std::chrono::milliseconds limit) const {
    return !parts_ || !parts_->flush || parts_->flush(limit);
  }

 private:
  struct Parts {
    Sink sink;
    Flusher flush;
    Admitter admit;
  };
  std::shared_ptr<const Parts> parts_;
};

// "YYYY/MM/DD HH:MM:SS " for the given instant, in UTC or in local time.
std::string LogStamp(std::time_t when, bool utc);

// What a queued log holds back.
struct LogLimits {
  // Bytes of lines waiting to be written; past it the oldest waiting lines are dropped (and
  // counted: a line saying how many goes out in their place once the output moves again).
  std::size_t bytes = std::size_t{1} << 20;
  // The longest message written whole; a longer one is cut there (not inside a UTF-8
  // sequence) and its line says how many bytes were left out.
  std::size_t lineBytes = 4096;
  // Lines of one kind (one format text) written per interval, the interval starting at the
  // kind's first line. The rest are counted, and one line says how many were left out: just
  // before the next line that is written, or when the interval ends, whichever comes first.
  std::size_t kindLines = 120;
  std::chrono::milliseconds kindInterval{60'000};
  // How long the writer thread waits for more lines before it ends; the next line starts
  // another.
  std::chrono::milliseconds writerLinger{500};
  // How long the last copy of the log function waits, when it goes, for the queue to be
  // written; a writer still stuck after it is left to the end of the process.
  std::chrono::milliseconds closeWait{1000};
};

// Called by one writer at a time with a run of whole lines; write errors are its own to
// ignore.
using LogOutput = std::function<void(std::string_view lines)>;

// A log function that stamps each message ("stamp message\n"), queues it and returns; a
// writer thread hands the queued lines to output in order. output (and whatever it holds)
// is kept until the last writer ends. Should no thread be had, the caller that queued a line
// writes the queue out itself.
Logf QueuedLog(LogOutput output, bool utc, LogLimits limits = {});

// QueuedLog over a C stream that outlives the process's threads (standard error): each run
// of lines in one write, then flushed. The stream is never closed.
Logf StreamLog(std::FILE* stream, bool utc);

}  // namespace base
