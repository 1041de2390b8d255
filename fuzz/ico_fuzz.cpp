// The tray's ICO reading: any bytes, any wanted width; a chosen image always lies inside the
// data and is never empty, and every pixmap holds exactly its width times height pixels.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tray/icon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const std::int32_t wanted : {16, 20, 24, 32, 40, 200, 256, 0, -1, 2147483647}) {
    auto image = tray::chooseIconImage(bytes, wanted);
    if (!image) continue;
    if (image->empty() || image->data() < data || image->data() + image->size() > data + size) __builtin_trap();
  }
  if (auto pixmaps = tray::iconPixmaps(bytes, 64)) {
    for (const tray::Pixmap& p : *pixmaps) {
      if (p.Width < 1 || p.Width > 64 || p.Height < 1 || p.Height > 256) __builtin_trap();
      if (p.Argb.size() != static_cast<std::size_t>(p.Width) * static_cast<std::size_t>(p.Height) * 4) __builtin_trap();
    }
  }
  return 0;
}
