// The tray's picture: the ICO file carried inside the program, the choice of its image for
// a wanted width (Windows hands that image to the system), and its images as ARGB32
// pixmaps (what the Linux status icon sends). Pure: reads only the bytes it is given.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tray {

// The ICO file carried inside the program.
std::span<const std::uint8_t> embeddedIcon();

// The image of an ICO file whose width is closest to wantedWidth (the first of equally
// close ones), skipping entries whose bytes lie outside the file.
base::Result<std::span<const std::uint8_t>> chooseIconImage(std::span<const std::uint8_t> data,
                                                            std::int32_t wantedWidth);

// One picture as the status-icon protocol carries it: ARGB32, four bytes a pixel in
// network byte order (alpha, red, green, blue), top row first.
struct Pixmap {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::vector<std::uint8_t> Argb;

  bool operator==(const Pixmap&) const = default;
};

// Every uncompressed 32-bit image of an ICO file no wider than maxWidth, in file order,
// one per width (the first), as pixmaps. An image without any alpha takes its
// transparency from its mask. Entries that cannot be read are skipped; fails when the
// directory is damaged or no image is left.
base::Result<std::vector<Pixmap>> iconPixmaps(std::span<const std::uint8_t> data, std::int32_t maxWidth);

}  // namespace tray
