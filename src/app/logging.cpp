#include "app/logging.h"

#include <memory>

#include "app/options.h"
#include "base/file.h"

namespace app {

std::filesystem::path logPath(const std::filesystem::path& dir) { return dir / kLogFileName; }

std::string pathText(const std::filesystem::path& path) { return base::PathText(path); }

base::Logf setupLogging(const std::filesystem::path& dir, std::FILE* fallback) {
  const std::filesystem::path path = logPath(dir);
  auto opened = openAppendOnly(path);
  if (!opened) {
    base::Logf lines = base::StreamLog(fallback, false);
    if (base::Is(opened.error(), ErrLogNotRegular)) {
      lines("log file %s is not a regular file; logging to standard error", pathText(path));
    }
    return lines;
  }
  return base::StreamLog(std::shared_ptr<std::FILE>(*opened, [](std::FILE* f) { std::fclose(f); }), true);
}

}  // namespace app
