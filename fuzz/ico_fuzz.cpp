// The tray's ICO directory reading: any bytes, any wanted width; a chosen image always lies
// inside the data and is never empty.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tray/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const std::int32_t wanted : {16, 20, 24, 32, 40, 200, 256, 0, -1, 2147483647}) {
    auto image = tray::chooseIconImage(bytes, wanted);
    if (!image) continue;
    if (image->empty() || image->data() < data || image->data() + image->size() > data + size) __builtin_trap();
  }
  return 0;
}
