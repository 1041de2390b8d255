// Extra trust anchors from a directory of PEM files, named on the command line.
#pragma once

#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"

namespace host {

// Adds to pool every CERTIFICATE block (without header lines, parsable) of the files in
// dir, visited in name order; subdirectories are not entered and unreadable files or
// unusable blocks are skipped. Returns the number of files that contributed at least one
// certificate. A missing directory gives 0 and no error; any other listing failure (dir
// names a file, for instance) gives the error.
base::Result<int> LoadRoots(std::string_view dir, crypto::CertPool& pool);

}  // namespace host
