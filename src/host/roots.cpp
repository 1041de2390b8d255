#include "host/roots.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/format.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// The directory text is UTF-8 on both builds (on Windows a plain std::string would be
// taken as the ANSI code page).
fs::path PathFromUTF8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string UTF8Name(const fs::path& p) {
  const std::u8string s = p.filename().u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::optional<std::string> ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace

base::Result<int> LoadRoots(std::string_view dir, crypto::CertPool& pool) {
  const fs::path root = PathFromUTF8(dir);
  std::error_code ec;
  const fs::file_status st = fs::status(root, ec);
  if (st.type() == fs::file_type::not_found) return 0;
  if (ec) return base::Fail(base::Sprintf("open %s: %s", dir, ec.message()));
  if (st.type() != fs::file_type::directory) return base::Fail(base::Sprintf("open %s: not a directory", dir));

  struct Entry {
    std::string name;
    fs::path path;
  };
  std::vector<Entry> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->symlink_status(typeEc).type() == fs::file_type::directory) continue;
    entries.push_back({UTF8Name(it->path()), it->path()});
  }
  if (ec) return base::Fail(base::Sprintf("read directory %s: %s", dir, ec.message()));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  int count = 0;
  for (const Entry& e : entries) {
    const auto text = ReadWhole(e.path);
    if (text && pool.AppendCertsFromPEM(*text)) ++count;
  }
  return count;
}

}  // namespace host
