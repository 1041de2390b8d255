/*
 * Makes a uniquely named directory on construction and deletes it with all its contents on
 * destruction.
 */
#include "support/temp_dir.h"

#include <random>
#include <string>
#include <system_error>

namespace testsupport {

TempDir::TempDir(std::string_view prefix) {
  std::random_device rd;
  // A random number after the prefix keeps parallel tests from sharing a directory.
  path_ = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are ignored so that destruction never throws.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
