#include "app/logging.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "app/options.h"

namespace app {

namespace {

// The log file and its renaming at the bound; used by the log's one writer at a time.
class RotatingFile {
 public:
  RotatingFile(base::File file, std::filesystem::path path, std::filesystem::path previous, std::uint64_t bound)
      : file_(std::move(file)), path_(std::move(path)), previous_(std::move(previous)), bound_(bound) {}

  void Write(std::string_view lines) {
    // Measured each time: a second copy of the program may append to the file too.
    auto measured = base::FileSize(file_.get());
    std::uint64_t size = measured.value_or(0);
    bool rotatable = measured.has_value();
    while (!lines.empty()) {
      // The whole lines that still fit.
      std::size_t fit = 0;
      for (std::size_t end; fit < lines.size(); fit = end) {
        end = lines.find('\n', fit);
        end = end == std::string_view::npos ? lines.size() : end + 1;
        if (size + end > bound_) break;
      }
      if (fit == 0 && size == 0) {
        fit = std::min(lines.find('\n'), lines.size() - 1) + 1;  // one line longer than the bound
      } else if (fit == 0) {
        if (rotatable && Rotate()) {
          size = base::FileSize(file_.get()).value_or(0);  // another copy may have begun it
          continue;
        }
        // No new file to be had: the rest goes into this one.
        rotatable = false;
        fit = lines.size();
      }
      std::fwrite(lines.data(), 1, fit, file_.get());
      size += fit;
      lines.remove_prefix(fit);
    }
    std::fflush(file_.get());
    std::clearerr(file_.get());  // a failed write (a full disk) does not stop later ones
  }

 private:
  bool Rotate() {
    std::fflush(file_.get());
    if (!renamed_) {
      // Another copy of the program writing the same log may have renamed this file already
      // (and begun a new one): that one is not renamed over it, only joined.
      auto here = base::IsFileAt(file_.get(), path_);
      if (!here) return false;
      std::error_code ec;
      if (*here) std::filesystem::rename(path_, previous_, ec);
      if (ec) return false;
      renamed_ = true;
    }
    auto fresh = base::OpenRegularFile(path_, base::FileUse::kAppend);
    if (!fresh) return false;  // lines go on into the renamed file until a new one opens
    file_ = std::move(*fresh);
    renamed_ = false;
    return true;
  }

  base::File file_;
  const std::filesystem::path path_;
  const std::filesystem::path previous_;
  const std::uint64_t bound_;
  bool renamed_ = false;  // the file was renamed, its successor not yet opened
};

}  // namespace

std::filesystem::path logPath(const std::filesystem::path& dir) { return dir / kLogFileName; }

std::filesystem::path previousLogPath(const std::filesystem::path& dir) { return dir / kPreviousLogFileName; }

std::string pathText(const std::filesystem::path& path) { return base::PathText(path); }

base::LogOutput rotatingFile(base::File file, const std::filesystem::path& path, const std::filesystem::path& previous,
                             std::uint64_t bound) {
  auto rotating = std::make_shared<RotatingFile>(std::move(file), path, previous, bound);
  return [rotating](std::string_view lines) { rotating->Write(lines); };
}

base::Logf setupLogging(const std::filesystem::path& dir, std::FILE* fallback) {
  const std::filesystem::path path = logPath(dir);
  auto opened = base::OpenRegularFile(path, base::FileUse::kAppend);
  if (!opened) {
    base::Logf lines = base::StreamLog(fallback, false);
    if (base::Is(opened.error(), base::ErrNotRegularFile)) {
      lines("log file %s is not a regular file; logging to standard error", pathText(path));
    }
    return lines;
  }
  return base::QueuedLog(rotatingFile(std::move(*opened), path, previousLogPath(dir), kLogFileBound), true);
}

}  // namespace app
