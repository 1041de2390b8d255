#include "app/logging.h"

#include <memory>

#include "app/options.h"
#include "base/file.h"

namespace app {

std::filesystem::path logPath(const std::filesystem::path& dir) { return dir / kLogFileName; }

std::string pathText(const std::filesystem::path& path) { return base::PathText(path); }

base::Logf setupLogging(const std::filesystem::path& dir, std::FILE* fallback) {
  std::FILE* raw = openAppendOnly(logPath(dir));
  if (raw == nullptr) return base::StreamLog(fallback, false);
  // The stream lives as long as the last copy of the log function.
  std::shared_ptr<std::FILE> file(raw, [](std::FILE* f) { std::fclose(f); });
  base::Logf lines = base::StreamLog(raw, true);
  return base::Logf([file, lines](std::string_view message) { lines("%s", message); });
}

}  // namespace app
