/*
 * Builds file trees from embedded data or in-memory lists, and serves subtrees and walks. Both
 * constructors copy the bytes and sort with WalkLess, so files_ stays in walk order. Sub filters
 * that order by a directory prefix, so it stays sorted. Walk hands out pointers into files_, which
 * stay valid while the tree is not changed.
 */
#include "base/embedded.h"

#include <algorithm>

namespace base {
namespace {

// Walk order: compare path components one by one, so "a/b" (inside directory "a") comes
// before "a.txt", as a directory walk meets them.
bool WalkLess(const FileTree::File& x, const FileTree::File& y) {
  std::string_view a = x.path, b = y.path;
  while (true) {
    const std::size_t ia = a.find('/'), ib = b.find('/');
    const std::string_view ha = a.substr(0, ia), hb = b.substr(0, ib);
    if (ha != hb) return ha < hb;
    // The heads are equal and at least one path has no separator left. x comes first only when x
    // ends here and y goes deeper, so "a" precedes "a/b".
    if (ia == std::string_view::npos || ib == std::string_view::npos) return ia == std::string_view::npos && ib != ia;
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

bool ValidDir(std::string_view dir) {
  // Rejects empty, absolute and trailing-slash names, and any empty, "." or ".." component.
  if (dir.empty() || dir.front() == '/' || dir.back() == '/') return false;
  std::size_t start = 0;
  while (start <= dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    const std::string_view part = dir.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

FileTree::FileTree(const EmbeddedFiles& embedded) {
  files_.reserve(embedded.count);
  for (std::size_t i = 0; i < embedded.count; ++i) {
    const EmbeddedFile& f = embedded.files[i];
    files_.push_back({f.path, std::string(reinterpret_cast<const char*>(f.data.data()), f.data.size())});
  }
  std::sort(files_.begin(), files_.end(), WalkLess);
}

FileTree::FileTree(std::vector<File> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(), WalkLess);
}

Result<FileTree> FileTree::Sub(std::string_view dir) const {
  if (!ValidDir(dir)) return Fail("sub " + std::string(dir) + ": invalid name");
  FileTree sub;
  sub.name_ = std::string(dir);
  const std::string prefix = std::string(dir) + "/";
  for (const File& f : files_) {
    if (f.path.starts_with(prefix)) sub.files_.push_back({f.path.substr(prefix.size()), f.data});
  }
  return sub;
}

Result<std::vector<const FileTree::File*>> FileTree::Walk() const {
  // An empty tree, including a Sub whose dir matched nothing, fails and names name_ in the text.
  if (files_.empty()) return Fail("open " + name_ + ": file does not exist");
  std::vector<const File*> out;
  out.reserve(files_.size());
  for (const File& f : files_) out.push_back(&f);
  return out;
}

}  // namespace base
