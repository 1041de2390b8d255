/*
 * Gives tests the fixture files compiled into the program: the tree is built once from kTestFiles
 * on first use, and TestFile searches it by exact path.
 */
#include "support/test_files.h"

#include <gtest/gtest.h>

extern const base::EmbeddedFiles kTestFiles;

namespace testsupport {

const base::FileTree& TestFiles() {
  static const base::FileTree tree(kTestFiles);
  return tree;
}

std::string TestFile(std::string_view path) {
  for (const auto& f : TestFiles().files()) {
    if (f.path == path) return f.data;
  }
  ADD_FAILURE() << "no test fixture " << path;
  return {};
}

}  // namespace testsupport
