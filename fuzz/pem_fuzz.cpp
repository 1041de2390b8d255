// PEM reading: block by block, and into a certificate pool as the roots directory does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int blocks = 0; blocks < 64; ++blocks) {
    auto block = crypto::DecodePEM(text);
    if (!block) break;
    if (block->second.size() >= text.size()) __builtin_trap();  // every block moves the text on
    text = block->second;
  }
  crypto::CertPool pool;
  (void)pool.AppendCertsFromPEM(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
