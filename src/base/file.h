// Files and paths without exceptions: opening a regular file (and nothing else) for reading
// or appending, reading a whole file into memory up to a bound, with every failure (a
// missing file, a directory, a device, a read error, a file over the bound) an error value,
// and paths to and from UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace base {

// The path names something other than a regular file (a FIFO, a device, a socket): reading
// or writing there could block, or reach another program.
inline const Error ErrNotRegularFile{"not a regular file"};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
// An open file, closed when its owner goes.
using File = std::unique_ptr<std::FILE, FileCloser>;

enum class FileUse {
  kRead,
  // Write-only, every write at the end (also while another process appends); the file is
  // created owner-only (0600 on POSIX) when missing, never truncated.
  kAppend,
};

// Opens the regular file at path (a symbolic link is followed). The open never waits (a FIFO
// without a peer is refused at once), never makes a terminal the process's controlling
// terminal, and the file is not inherited by a child process. What was opened is checked,
// not the name, so a swap in between changes nothing: a directory gives the system's
// "Is a directory", anything else but a regular file ErrNotRegularFile. Other errors are the
// system's reason alone ("No such file or directory"), for the caller to put after the name.
Result<File> OpenRegularFile(const std::filesystem::path& path, FileUse use);

// The size of an open file.
Result<std::uint64_t> FileSize(std::FILE* f);

// Whether path names the open file itself (a link to it included); false when it names
// another file or nothing.
Result<bool> IsFileAt(std::FILE* f, const std::filesystem::path& path);

// A file holds more bytes than its reader takes.
inline const Error ErrFileTooLarge{"file too large"};

// No bound on the size read.
inline constexpr std::size_t kAnySize = std::numeric_limits<std::size_t>::max();

// The bytes of the regular file at path, opened as OpenRegularFile opens it, refused with an
// error wrapping ErrFileTooLarge when it holds more than limit bytes.
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit = kAnySize);

// The error for a file over limit bytes (size: what it was found to hold, when known).
Error FileTooLarge(std::optional<std::uint64_t> size, std::size_t limit);

// A path from UTF-8 text, and a path as UTF-8 text. std::filesystem's own conversions throw on
// a Windows name that is not valid UTF-16 (or a text that is not valid UTF-8); these put
// U+FFFD in place of what does not convert.
std::filesystem::path PathFromUTF8(std::string_view text);
std::string PathText(const std::filesystem::path& path);

}  // namespace base
