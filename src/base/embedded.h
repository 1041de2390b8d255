// Read-only file trees: the files carried inside the program (cmake/Embed.cmake) and
// trees made in memory, addressed by slash-separated paths and walked in lexical order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

struct EmbeddedFile {
  const char* path;  // relative, "/" separators, e.g. "cca/root/cca-india-2022.pem"
  std::span<const unsigned char> data;
};

struct EmbeddedFiles {
  const EmbeddedFile* files;
  std::size_t count;
};

class FileTree {
 public:
  struct File {
    std::string path;  // relative to the tree's top
    std::string data;
  };

  FileTree() = default;
  explicit FileTree(const EmbeddedFiles& embedded);
  explicit FileTree(std::vector<File> files);

  // The subtree below dir ("cca/root"): paths inside it start below dir.
  Result<FileTree> Sub(std::string_view dir) const;
  // Every file, in walk order: within a directory by name, a directory's contents right
  // after the directory itself. Fails when the tree holds nothing at all.
  Result<std::vector<const File*>> Walk() const;
  const std::vector<File>& files() const { return files_; }

 private:
  std::vector<File> files_;  // kept in walk order
  std::string name_ = ".";   // for error texts
};

}  // namespace base
