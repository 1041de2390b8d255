// The log function shared by every component: printf-style with the placeholder rules of
// format.h, one whole line per call, safe to call from several threads at once. A
// default-made Logf does nothing.
#pragma once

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

  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::make_shared<const Sink>(std::move(sink))) {}

  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    if (sink_) (*sink_)(Format(format, {FmtArg(args)...}));
  }
  explicit operator bool() const { return sink_ != nullptr; }

 private:
  std::shared_ptr<const Sink> sink_;
};

// "YYYY/MM/DD HH:MM:SS " for the given instant, in UTC or in local time.
std::string LogStamp(std::time_t when, bool utc);

// A sink that writes "stamp message\n" lines to a C stream, serialised by a lock, each
// line in one write and flushed. The stream must outlive every copy of the result.
Logf StreamLog(std::FILE* stream, bool utc);

// A fatal message in the standard-error line shape (local time).
void WriteFatal(std::string_view message);

}  // namespace base
