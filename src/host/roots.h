// Extra trust anchors from a directory of PEM files, named on the command line.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "crypto/crypto.h"

namespace host {

// No certificate bundle comes near this; a larger file is not read at all.
inline constexpr std::size_t kMaxRootsFileSize = std::size_t{1} << 20;

// Adds to pool every CERTIFICATE block (without header lines, parsable) of the files in
// dir, visited in name order; subdirectories are not entered and unreadable files or
// unusable blocks are skipped. A file over kMaxRootsFileSize is skipped with a log line
// naming it. Returns the number of files that contributed at least one certificate. A
// missing directory gives 0 and no error; any other listing failure (dir names a file, for
// instance) gives the error.
base::Result<int> LoadRoots(std::string_view dir, crypto::CertPool& pool, const base::Logf& logf = {});

}  // namespace host
