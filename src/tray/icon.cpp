// The tray's picture: the image of the ICO file carried inside the program that best fits
// the system's small-icon size, turned into an icon handle.
#include <cstdlib>
#include <limits>

#include "base/embedded.h"
#include "base/format.h"
#include "tray/internal.h"

extern const base::EmbeddedFiles kIconFiles;

namespace tray {
namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;

std::uint32_t le16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8;
}
std::uint32_t le32(std::span<const std::uint8_t> d, std::size_t at) { return le16(d, at) | le16(d, at + 2) << 16; }

}  // namespace

base::Result<std::span<const std::uint8_t>> chooseIconImage(std::span<const std::uint8_t> data,
                                                            std::int32_t wantedWidth) {
  if (data.size() < kHeaderSize) return base::Fail(base::Errorf("embedded icon is %d bytes", data.size()));
  const std::uint32_t count = le16(data, 4);
  if (count == 0 || data.size() < kHeaderSize + kEntrySize * count) {
    return base::Fail(base::Errorf("embedded icon has %d entries and %d bytes", count, data.size()));
  }
  std::int64_t best = std::numeric_limits<std::int32_t>::max();
  std::span<const std::uint8_t> chosen;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeaderSize + kEntrySize * i;
    const std::int64_t width = data[entry] == 0 ? 256 : data[entry];
    const std::uint64_t size = le32(data, entry + 8);
    const std::uint64_t offset = le32(data, entry + 12);
    if (size == 0 || offset == 0 || offset + size > data.size()) continue;
    const std::int64_t distance = std::abs(width - static_cast<std::int64_t>(wantedWidth));
    if (distance < best) {
      best = distance;
      chosen = data.subspan(offset, size);
    }
  }
  if (chosen.empty()) return base::Fail("no usable entry in the embedded icon");
  return chosen;
}

base::Result<Handle> loadEmbeddedIcon(Ops& ops, std::span<const std::uint8_t> data) {
  const std::int32_t cx = ops.GetSystemMetrics(kSmCxSmIcon);
  const std::int32_t cy = ops.GetSystemMetrics(kSmCySmIcon);
  const std::int32_t wanted = cx == 0 ? 16 : cx;
  auto image = chooseIconImage(data, wanted);
  if (!image) return base::Fail(image.error());
  auto icon = ops.CreateIconFromResourceEx(*image, true, kIconFormatVersion, wanted, cy, 0);
  if (!icon) return base::Fail(base::Errorf("CreateIconFromResourceEx: %w", icon.error()));
  return *icon;
}

std::span<const std::uint8_t> embeddedIcon() {
  if (kIconFiles.count == 0) return {};
  return kIconFiles.files[0].data;
}

}  // namespace tray
