#include "base/file.h"

#include <type_traits>

#include "base/format.h"
#include "base/unicode.h"

namespace base {

Error FileTooLarge(std::optional<std::uint64_t> size, std::size_t limit) {
  if (size) return Errorf("%w: %d bytes, over the limit of %d", ErrFileTooLarge, *size, limit);
  return Errorf("%w: over the limit of %d bytes", ErrFileTooLarge, limit);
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
