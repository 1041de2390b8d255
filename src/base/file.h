// Files and paths without exceptions: reading a whole file into memory, with every failure
// (a missing file, a directory, a device, a read error) an error value, and paths to and from
// UTF-8 text.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace base {

// The bytes of the regular file at path (a symbolic link is followed). The error text is the
// system's reason alone ("No such file or directory", "Is a directory"), for the caller to
// put after the file's name.
Result<std::string> ReadFile(const std::filesystem::path& path);

// A path from UTF-8 text, and a path as UTF-8 text. std::filesystem's own conversions throw on
// a Windows name that is not valid UTF-16 (or a text that is not valid UTF-8); these put
// U+FFFD in place of what does not convert.
std::filesystem::path PathFromUTF8(std::string_view text);
std::string PathText(const std::filesystem::path& path);

}  // namespace base
