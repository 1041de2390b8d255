// The program's one log function: lines appended to "tavro-sign.log" in the configuration
// directory (time in UTC), or to standard error (local time) when that file cannot be opened
// or is not a regular file. Neither form makes its callers wait on the disk or a pipe. The
// file keeps to a size bound: full, it becomes "tavro-sign.old.log" and a new one begins.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/log.h"

namespace app {

// The longest the log may take to write its last lines ("stopped" among them), for a fatal
// message and at the stop; the stop waits less when the shutdown limit and the exit margin
// (kExitMargin, app/options.h) leave less.
inline constexpr std::chrono::milliseconds kLogFlushLimit{1000};

// The log file's path inside the configuration directory, and the previous one's.
std::filesystem::path logPath(const std::filesystem::path& dir);
std::filesystem::path previousLogPath(const std::filesystem::path& dir);

// Opens the log file (write-only, append, created with permission 0600) and returns the
// file form of the log function, which keeps the file open for as long as it writes. When
// the file cannot be opened, returns the `fallback` stream's form, silently; when it is not
// a regular file, the same with one line on `fallback` saying so.
base::Logf setupLogging(const std::filesystem::path& dir, std::FILE* fallback);

// The file form's output: appends to `file`, opened at `path`. A line that would take the
// file past `bound` bytes first has the file renamed to `previous` (replacing it) and a new
// one opened at `path`, so each holds at most `bound` bytes (a single longer line excepted).
// Should the rename or the new file fail, lines go on into the file there is, and the next
// run of lines tries again.
base::LogOutput rotatingFile(base::File file, const std::filesystem::path& path, const std::filesystem::path& previous,
                             std::uint64_t bound);

// A path as UTF-8 text.
std::string pathText(const std::filesystem::path& path);

}  // namespace app
