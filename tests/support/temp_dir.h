// A throwaway directory under the system's temporary folder, removed with what it holds
// when its owner goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // prefix: the start of the directory's name, so that a leftover shows whose it was.
  explicit TempDir(std::string_view prefix = "tavro-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
