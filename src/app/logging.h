// The program's one log function: lines appended to "tavro-sign.log" in the configuration
// directory (time in UTC), or to standard error (local time) when that file cannot be opened
// or is not a regular file. Neither form makes its callers wait on the disk or a pipe.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace app {

// How long the stop waits for the log to write its last lines ("stopped" among them).
inline constexpr std::chrono::milliseconds kLogFlushLimit{1000};

// The log file's path names something other than a regular file (a FIFO, a device, a
// socket): writing there could block, or feed another program.
inline const base::Error ErrLogNotRegular{"not a regular file"};

// The log file's path inside the configuration directory.
std::filesystem::path logPath(const std::filesystem::path& dir);

// Opens the log file (write-only, append, created with permission 0600) and returns the
// file form of the log function, which keeps the file open for as long as it writes. When
// the file cannot be opened, returns the `fallback` stream's form, silently; when it is not
// a regular file, the same with one line on `fallback` saying so.
base::Logf setupLogging(const std::filesystem::path& dir, std::FILE* fallback);

// A path as UTF-8 text.
std::string pathText(const std::filesystem::path& path);

// Platform part: opens path for appending, creating it owner-only, shared with other
// writers, never inherited by a child process; the open itself never waits (a FIFO without
// a reader fails at once). Anything but a regular file gives ErrLogNotRegular.
base::Result<std::FILE*> openAppendOnly(const std::filesystem::path& path);

}  // namespace app
