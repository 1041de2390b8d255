// Files and paths without exceptions: reading a whole file into memory, up to a bound, with
// every failure (a missing file, a directory, a device, a read error, a file over the bound)
// an error value, and paths to and from UTF-8 text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/error.h"

namespace base {

// A file holds more bytes than its reader takes.
inline const Error ErrFileTooLarge{"file too large"};

// No bound on the size read.
inline constexpr std::size_t kAnySize = std::numeric_limits<std::size_t>::max();

// The bytes of the regular file at path (a symbolic link is followed), refused with an error
// wrapping ErrFileTooLarge when it holds more than limit bytes. The file is opened without
// waiting (a FIFO is refused, not read) and is never inherited by a child process. The error
// text is the system's reason alone ("No such file or directory", "Is a directory"), for the
// caller to put after the file's name.
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit = kAnySize);

// The error for a file over limit bytes (size: what it was found to hold, when known).
Error FileTooLarge(std::optional<std::uint64_t> size, std::size_t limit);

// A path from UTF-8 text, and a path as UTF-8 text. std::filesystem's own conversions throw on
// a Windows name that is not valid UTF-16 (or a text that is not valid UTF-8); these put
// U+FFFD in place of what does not convert.
std::filesystem::path PathFromUTF8(std::string_view text);
std::string PathText(const std::filesystem::path& path);

}  // namespace base
