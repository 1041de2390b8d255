#include <share.h>
#include <stdio.h>

#include "app/logging.h"

namespace app {

std::FILE* openAppendOnly(const std::filesystem::path& path) {
  // Shared for reading and writing, so that a second copy appends to the same file; binary,
  // so that line ends stay "\n".
  return ::_wfsopen(path.c_str(), L"ab", _SH_DENYNO);
}

}  // namespace app
