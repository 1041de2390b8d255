// The test fixtures under tests/fixtures/data, carried inside every test program.
#pragma once

#include <string>
#include <string_view>

#include "base/embedded.h"

namespace testsupport {

// The whole fixture tree (paths relative to tests/fixtures/data).
const base::FileTree& TestFiles();
// One fixture's bytes; the test fails (and an empty text comes back) when it is missing.
std::string TestFile(std::string_view path);

}  // namespace testsupport
