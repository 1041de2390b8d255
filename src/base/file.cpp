#include "base/file.h"

#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <type_traits>

#include "base/unicode.h"

namespace base {
namespace {

std::string Reason(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec) return Fail(Error(ec.message()));
  // A directory opens as a stream on Linux and then throws from its first read; a FIFO
  // would block the reader.
  if (st.type() == std::filesystem::file_type::directory) return Fail(Error(Reason(EISDIR)));
  if (st.type() != std::filesystem::file_type::regular) return Fail(Error("not a regular file"));
  try {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(Error(Reason(errno != 0 ? errno : EIO)));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail(Error(Reason(EIO)));
    return data;
  } catch (const std::exception& e) {  // a failing read inside the stream buffer throws
    return Fail(Error(e.what()));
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
