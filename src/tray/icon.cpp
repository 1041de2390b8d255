/*
 * Parses the ICO file's header and directory from the bytes given, then either hands back the raw
 * image closest to a wanted width (chooseIconImage) or decodes every usable 32-bit bitmap into
 * ARGB pixmaps (iconPixmaps). Both start from readDirectory, which drops entries whose bytes fall
 * outside the data. Only iconPixmaps goes on through decodeBitmap, which turns the bottom-up BGRA
 * rows into top-down ARGB. Nothing is kept between calls: each call parses the data again.
 */
#include "tray/icon.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include "base/embedded.h"
#include "base/format.h"

extern const base::EmbeddedFiles kIconFiles;

namespace tray {
namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::uint32_t kBitmapInfoHeaderSize = 40;

// Little-endian reads with no bounds check: callers check sizes first, so at + 1 (at + 3 for le32)
// must lie inside d.
std::uint32_t le16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8;
}
std::uint32_t le32(std::span<const std::uint8_t> d, std::size_t at) { return le16(d, at) | le16(d, at + 2) << 16; }

struct Entry {
  std::int64_t width;  // from the directory; 0 there means 256
  std::span<const std::uint8_t> image;
};

// The directory's entries whose image lies inside the data, in file order.
base::Result<std::vector<Entry>> readDirectory(std::span<const std::uint8_t> data) {
  if (data.size() < kHeaderSize) return base::Fail(base::Errorf("embedded icon is %d bytes", data.size()));
  // The entry count is the 16-bit field at offset 4, and the entries follow the header. For
  // example, 3 entries need at least 6 + 48 = 54 bytes.
  const std::uint32_t count = le16(data, 4);
  if (count == 0 || data.size() < kHeaderSize + kEntrySize * count) {
    return base::Fail(base::Errorf("embedded icon has %d entries and %d bytes", count, data.size()));
  }
  std::vector<Entry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeaderSize + kEntrySize * i;
    // Size and offset are held in 64 bits so that offset + size cannot wrap. Offset 0xFFFFFFF0
    // with size 0x20 then exceeds data.size(), and the entry is skipped.
    const std::uint64_t size = le32(data, entry + 8);
    const std::uint64_t offset = le32(data, entry + 12);
    if (size == 0 || offset == 0 || offset + size > data.size()) continue;
    entries.push_back({data[entry] == 0 ? 256 : data[entry], data.subspan(offset, size)});
  }
  return entries;
}

// An uncompressed 32-bit device-independent bitmap (colour image, then the 1-bit mask),
// bottom row first, as a pixmap; nothing for any other kind of image.
std::optional<Pixmap> decodeBitmap(std::span<const std::uint8_t> image) {
  if (image.size() < kBitmapInfoHeaderSize) return std::nullopt;
  // The checks below keep headerSize inside the image, so subspan(headerSize) stays in range.
  const std::uint32_t headerSize = le32(image, 0);
  const auto width = static_cast<std::int32_t>(le32(image, 4));
  const auto doubledHeight = static_cast<std::int32_t>(le32(image, 8));
  const std::uint32_t bitCount = le16(image, 14);
  const std::uint32_t compression = le32(image, 16);
  if (headerSize < kBitmapInfoHeaderSize || headerSize > image.size() || bitCount != 32 || compression != 0) {
    return std::nullopt;
  }
  // The height counts the colour image and the mask; a top-down (negative) height is not
  // allowed in an icon.
  if (width < 1 || width > 256 || doubledHeight < 2 || doubledHeight > 512 || doubledHeight % 2 != 0) {
    return std::nullopt;
  }
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(doubledHeight / 2);
  // A 16-pixel icon has doubledHeight 32, so h is 16 and colourSize is 16 * 16 * 4 = 1024 bytes.
  const std::size_t colourSize = w * h * 4;
  if (image.size() - headerSize < colourSize) return std::nullopt;
  const auto colour = image.subspan(headerSize, colourSize);
  // Mask rows are padded to whole 32-bit words: width 16 gives (16 + 31) / 32 * 4 = 4 bytes, and
  // width 48 gives 8.
  const std::size_t maskRow = (w + 31) / 32 * 4;
  const auto rest = image.subspan(headerSize + colourSize);
  // A mask shorter than h full rows is dropped entirely, which leaves every pixel opaque in the
  // no-alpha case.
  const std::span<const std::uint8_t> mask = rest.size() >= maskRow * h ? rest.first(maskRow * h) : rest.first(0);

  // One nonzero alpha byte anywhere means every pixel keeps its own alpha and the mask is never
  // read.
  bool anyAlpha = false;
  for (std::size_t i = 3; i < colour.size(); i += 4) anyAlpha = anyAlpha || colour[i] != 0;

  Pixmap out{width, static_cast<std::int32_t>(h), std::vector<std::uint8_t>(colourSize)};
  for (std::size_t y = 0; y < h; ++y) {
    // The source is stored bottom row first: with h 16, output row 0 reads source row 15.
    const std::size_t sourceRow = h - 1 - y;
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* bgra = colour.data() + (sourceRow * w + x) * 4;
      std::uint8_t alpha = bgra[3];
      if (!anyAlpha) {
        // No alpha at all: opaque where the mask bit is clear (and everywhere without a mask).
        const bool transparent = !mask.empty() && (mask[sourceRow * maskRow + x / 8] >> (7 - x % 8) & 1) != 0;
        alpha = transparent ? 0 : 0xFF;
      }
      std::uint8_t* argb = out.Argb.data() + (y * w + x) * 4;
      argb[0] = alpha;
      argb[1] = bgra[2];
      argb[2] = bgra[1];
      argb[3] = bgra[0];
    }
  }
  return out;
}

}  // namespace

std::span<const std::uint8_t> embeddedIcon() {
  // With nothing embedded the span is empty, and readDirectory then fails on its size check.
  if (kIconFiles.count == 0) return {};
  return kIconFiles.files[0].data;
}

base::Result<std::span<const std::uint8_t>> chooseIconImage(std::span<const std::uint8_t> data,
                                                            std::int32_t wantedWidth) {
  auto entries = readDirectory(data);
  if (!entries) return base::Fail(entries.error());
  std::int64_t best = std::numeric_limits<std::int32_t>::max();
  std::span<const std::uint8_t> chosen;
  for (const Entry& e : *entries) {
    const std::int64_t distance = std::abs(e.width - static_cast<std::int64_t>(wantedWidth));
    // The strict comparison keeps the first of equally close entries. Wanted 24 with 16 and 32
    // listed in that order picks 16.
    if (distance < best) {
      best = distance;
      chosen = e.image;
    }
  }
  // Empty only when readDirectory kept no entry, since it drops zero-sized images.
  if (chosen.empty()) return base::Fail("no usable entry in the embedded icon");
  return chosen;
}

base::Result<std::vector<Pixmap>> iconPixmaps(std::span<const std::uint8_t> data, std::int32_t maxWidth) {
  auto entries = readDirectory(data);
  if (!entries) return base::Fail(entries.error());
  std::vector<Pixmap> out;
  for (const Entry& e : *entries) {
    if (e.width > maxWidth) continue;  // not decoded at all
    auto pixmap = decodeBitmap(e.image);
    // The decoded width is checked again because the bitmap header need not agree with the
    // directory byte.
    if (!pixmap || pixmap->Width > maxWidth) continue;
    bool seen = false;
    // Only the first image of each width is kept.
    for (const Pixmap& p : out) seen = seen || p.Width == pixmap->Width;
    if (!seen) out.push_back(std::move(*pixmap));
  }
  if (out.empty()) return base::Fail("no usable entry in the embedded icon");
  return out;
}

}  // namespace tray
