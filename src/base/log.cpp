#include "base/log.h"

#include <mutex>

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

}  // namespace

Logf StreamLog(std::FILE* stream, bool utc) {
  auto lock = std::make_shared<std::mutex>();
  return Logf([stream, utc, lock](std::string_view message) {
    const std::string line = Line(message, utc);
    std::lock_guard guard(*lock);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
  });
}

void WriteFatal(std::string_view message) {
  const std::string line = Line(message, false);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace base
