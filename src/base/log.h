// The log function shared by every component: printf-style with the placeholder rules of
// format.h, one whole line per call, safe to call from several threads at once. A
// default-made Logf does nothing. The stream forms never make a caller wait on the disk or
// a pipe: lines go to a bounded queue that a writer thread of their own empties.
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

  Logf() = default;
  explicit Logf(Sink sink, Flusher flush = {})
      : parts_(std::make_shared<const Parts>(Parts{std::move(sink), std::move(flush)})) {}

  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    if (parts_) parts_->sink(Format(format, {FmtArg(args)...}));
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
  };
  std::shared_ptr<const Parts> parts_;
};

// "YYYY/MM/DD HH:MM:SS " for the given instant, in UTC or in local time.
std::string LogStamp(std::time_t when, bool utc);

// How much a queued log holds back while its output is slow.
struct LogQueueLimits {
  // Bytes of lines waiting to be written; past it the oldest waiting lines are dropped (and
  // counted: a line saying how many goes out in their place once the output moves again).
  std::size_t bytes = std::size_t{1} << 20;
  // How long the last copy of the log function waits, when it goes, for the queue to be
  // written; a writer still stuck after it is left to the end of the process.
  std::chrono::milliseconds closeWait{1000};
};

// Called by the writer thread alone with a run of whole lines; write errors are its own
// to ignore.
using LogOutput = std::function<void(std::string_view lines)>;

// A log function that stamps each message ("stamp message\n"), queues it and returns; one
// writer thread hands the queued lines to output in order. output (and whatever it holds)
// is kept until that thread ends.
Logf QueuedLog(LogOutput output, bool utc, LogQueueLimits limits = {});

// QueuedLog over a C stream: each run of lines in one write, then flushed. The stream is
// closed when the writer ends.
Logf StreamLog(std::shared_ptr<std::FILE> stream, bool utc);
// The same over a stream that outlives the process's threads (standard error), never closed.
Logf StreamLog(std::FILE* stream, bool utc);


}  // namespace base
