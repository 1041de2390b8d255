/*
 * Reads whole files under a size bound, and converts paths to and from UTF-8. ReadFile measures
 * the open file and refuses it early when it is too large. It then reads in 64 KiB chunks and
 * checks the bound again as the data grows. The path helpers pick the wide or narrow branch at
 * compile time by the path's character type.
 */
#include "base/file.h"

#include <cerrno>
#include <system_error>
#include <type_traits>

#include "base/format.h"
#include "base/unicode.h"

namespace base {

Error FileTooLarge(std::optional<std::uint64_t> size, std::size_t limit) {
  if (size) return Errorf("%w: %d bytes, over the limit of %d", ErrFileTooLarge, *size, limit);
  return Errorf("%w: over the limit of %d bytes", ErrFileTooLarge, limit);
}

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit) {
  auto file = OpenRegularFile(path, FileUse::kRead);
  if (!file) return Fail(file.error());
  auto size = FileSize(file->get());
  if (!size) return Fail(size.error());
  // The size is checked before reserving, so the reserve never asks for more than limit.
  if (*size > limit) return Fail(FileTooLarge(*size, limit));

  std::string data;
  data.reserve(static_cast<std::size_t>(*size));
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file->get());
    if (n == 0) {
      if (std::ferror(file->get())) return Fail(Error(std::error_code(errno, std::generic_category()).message()));
      return data;
    }
    // The file may have grown since it was measured.
    if (n > limit - data.size()) return Fail(FileTooLarge(std::nullopt, limit));
    data.append(buf, n);
  }
}

namespace {

// Templates, so that only the branch of this platform's name type is compiled.
template <class Path>
Path PathOf(std::string_view text) {
  if constexpr (std::is_same_v<typename Path::value_type, wchar_t>) {
    const std::u16string wide = ToUTF16(text);
    return Path(std::wstring(wide.begin(), wide.end()));
  } else {
    return Path(std::string(text));
  }
}

template <class Path>
std::string TextOf(const Path& path) {
  if constexpr (std::is_same_v<typename Path::value_type, wchar_t>) {
    const auto& wide = path.native();
    return FromUTF16(std::u16string(wide.begin(), wide.end()));
  } else {
    return path.native();
  }
}

}  // namespace

std::filesystem::path PathFromUTF8(std::string_view text) { return PathOf<std::filesystem::path>(text); }

std::string PathText(const std::filesystem::path& path) { return TextOf(path); }

}  // namespace base
