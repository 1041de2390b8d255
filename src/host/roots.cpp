/*
 * Loads extra trust anchors. It checks that the directory exists, lists its entries that are not
 * directories, and sorts them by UTF-8 name so files are visited in byte order of their names. It
 * then reads each file up to the size limit and adds its certificate blocks to the pool.
 */
#include "host/roots.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/format.h"

namespace host {
namespace {

namespace fs = std::filesystem;

std::string UTF8Name(const fs::path& p) { return base::PathText(p.filename()); }

}  // namespace

base::Result<int> LoadRoots(std::string_view dir, crypto::CertPool& pool, const base::Logf& logf) {
  const fs::path root = base::PathFromUTF8(dir);
  std::error_code ec;
  const fs::file_status st = fs::status(root, ec);
  // Tested before ec, so a missing directory gives 0 whatever the error code holds.
  if (st.type() == fs::file_type::not_found) return 0;
  if (ec) return base::Fail(base::Sprintf("open %s: %s", dir, ec.message()));
  if (st.type() != fs::file_type::directory) return base::Fail(base::Sprintf("open %s: not a directory", dir));

  struct Entry {
    std::string name;
    fs::path path;
  };
  std::vector<Entry> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Subdirectories, and links to them, are not entered; a link to a file counts as the file.
    std::error_code typeEc;
    // An entry whose status cannot be read is not a directory, so it is listed, and a failed read
    // later skips it.
    if (it->status(typeEc).type() == fs::file_type::directory) continue;
    entries.push_back({UTF8Name(it->path()), it->path()});
  }
  if (ec) return base::Fail(base::Sprintf("read directory %s: %s", dir, ec.message()));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  int count = 0;
  for (const Entry& e : entries) {
    const auto text = base::ReadFile(e.path, kMaxRootsFileSize);
    // Only the size limit is logged; other read failures skip the file silently.
    if (!text && base::Is(text.error(), base::ErrFileTooLarge)) {
      logf("roots file %s skipped: %v", base::PathText(e.path), text.error());
    }
    if (text && pool.AppendCertsFromPEM(*text)) ++count;
  }
  return count;
}

}  // namespace host
