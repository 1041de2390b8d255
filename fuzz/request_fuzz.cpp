// The engine's own readings of request bytes: the target's path and query, token lists,
// and the lenient scan of a header block that was refused as a whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Request r;
  (void)http::SplitTarget(text, r);
  (void)http::HasToken(text, "close");
  http::Request scanned;
  http::ScanHeaderLines(text, scanned);
  return 0;
}
