// The program's one log function: lines appended to "tavro-sign.log" in the configuration
// directory (time in UTC), or to standard error (local time) when that file cannot be opened.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/log.h"

namespace app {

// The log file's path inside the configuration directory.
std::filesystem::path logPath(const std::filesystem::path& dir);

// Opens the log file (write-only, append, created with permission 0600) and returns the
// file form of the log function, which keeps the file open for as long as a copy of it
// lives. When the file cannot be opened, returns the `fallback` stream's form, silently.
base::Logf setupLogging(const std::filesystem::path& dir, std::FILE* fallback);

// A path as UTF-8 text.
std::string pathText(const std::filesystem::path& path);

// Platform part: opens path for appending, creating it owner-only, shared with other
// writers; nullptr on failure.
std::FILE* openAppendOnly(const std::filesystem::path& path);

}  // namespace app
