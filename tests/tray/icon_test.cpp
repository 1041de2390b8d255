/*
 * Tests how the icon code reads ICO data. Each image has a directory entry at 6 + 16*i, with its
 * size at +8 and its offset at +12. A 40-byte header sits at the offset, followed by bottom-up
 * BGRA pixels and a 1-bit mask. loadEmbeddedIcon picks the entry whose width is closest to the
 * small-icon width and hands its bytes to FakeTrayOps; iconPixmaps turns every usable image up to
 * a width limit into top-down ARGB. makeIco builds small files of this layout, and the tests
 * damage copies of the embedded file to reach each error path.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "fake_tray_ops.h"
#include "tray/icon.h"
#include "tray/notify_area.h"

namespace tray {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads four bytes little-endian; the top byte is cast before its shift so it does not overflow
// int.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes embedded() {
  const auto icon = embeddedIcon();
  return {icon.begin(), icon.end()};
}

// The pixel width its BITMAPINFOHEADER gives an image handed to the system.
std::int32_t headerWidth(const Bytes& image) { return static_cast<std::int32_t>(le32(image.data() + 4)); }

// Each image's size is its header plus pixels plus mask, with mask rows padded to 4 bytes. For
// example, 16 px gives maskRow (16+31)/32*4 = 4 and size 40 + 1024 + 64 = 1128; 256 px gives
// maskRow 32.
TEST(EmbeddedIcon, HoldsEightUncompressed32BitImagesWithTheirMasks) {
  const Bytes ico = embedded();
  ASSERT_EQ(ico.size(), 374262u);
  ASSERT_EQ(ico[4], 8);
  const int widths[] = {16, 20, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(widths[i]);
    const std::uint8_t* e = ico.data() + 6 + 16 * i;
    // The entry's width and height bytes hold the width modulo 256, so the 256-pixel entry holds
    // 0.
    EXPECT_EQ(e[0], widths[i] % 256);
    EXPECT_EQ(e[1], widths[i] % 256);
    EXPECT_EQ(e[2], 0);               // colour count
    EXPECT_EQ(e[4] | e[5] << 8, 1);   // planes
    EXPECT_EQ(e[6] | e[7] << 8, 32);  // bits per pixel
    const std::uint32_t size = le32(e + 8), offset = le32(e + 12);
    ASSERT_LE(offset + size, ico.size());
    const std::uint8_t* h = ico.data() + offset;
    EXPECT_EQ(le32(h), 40u);  // BITMAPINFOHEADER, not PNG
    EXPECT_EQ(le32(h + 4), static_cast<std::uint32_t>(widths[i]));
    EXPECT_EQ(le32(h + 8), static_cast<std::uint32_t>(2 * widths[i]));  // colour image and mask
    EXPECT_EQ(h[14] | h[15] << 8, 32);
    EXPECT_EQ(le32(h + 16), 0u);  // BI_RGB: uncompressed
    const std::uint32_t maskRow = (widths[i] + 31) / 32 * 4;
    EXPECT_EQ(size, 40 + 4u * widths[i] * widths[i] + maskRow * widths[i]);
  }
}

TEST(LoadEmbeddedIcon, ChoosesTheImageClosestToTheSmallIconWidth) {
  struct Case {
    std::int32_t cx, cy;
    std::int32_t image;   // width of the image handed over
    std::int32_t wantCx;  // desired width passed on
  };
  // The cases show a tie going to the earlier entry: 40 is 8 from both 32 and 48, and 32 wins. 200
  // is 72 from 128 and 56 from 256, so 256 wins. A width of 0 chooses and passes on 16, while cy
  // is always passed through unchanged.
  const Case cases[] = {{16, 16, 16, 16}, {20, 20, 20, 20},     {24, 24, 24, 24}, {32, 32, 32, 32},
                        {40, 40, 32, 40}, {200, 200, 256, 200}, {0, 0, 16, 16},   {0, 18, 16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cx);
    FakeTrayOps ops;
    ops.smallIconWidth = c.cx;
    ops.smallIconHeight = c.cy;
    auto icon = loadEmbeddedIcon(ops, embeddedIcon());
    ASSERT_TRUE(icon.has_value()) << icon.error().Message();
    EXPECT_EQ(*icon, FakeTrayOps::kIcon);
    ASSERT_EQ(ops.icons().size(), 1u);
    const auto call = ops.icons()[0];
    EXPECT_EQ(headerWidth(call.bits), c.image);
    EXPECT_EQ(call.cx, c.wantCx);
    EXPECT_EQ(call.cy, c.cy);  // passed through as given, 0 included
    EXPECT_TRUE(call.icon);
    EXPECT_EQ(call.version, 0x00030000u);
    EXPECT_EQ(call.flags, 0u);
  }
}

TEST(LoadEmbeddedIcon, FirstOfEquallyCloseEntriesWinsAndBadEntriesAreSkipped) {
  Bytes ico = embedded();
  std::uint8_t* e = ico.data() + 6;
  // Entry 1 is the 20-pixel one; after this edit, entries 0 and 1 are both exactly 16 wide.
  e[16 * 1] = 16;  // the 20-pixel entry now claims 16 too: the first wins
  auto chosen = chooseIconImage(ico, 16);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->data(), ico.data() + le32(e + 12));
  put32(e + 8, 0);  // the first: size 0, skipped
  chosen = chooseIconImage(ico, 16);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->data(), ico.data() + le32(e + 16 + 12));  // the second now
  // With entries 0 to 2 all unusable, the closest remaining width to 16 is 32, in entry 3 at e +
  // 48.
  put32(e + 16 + 12, 0);                                      // the second: offset 0, skipped
  put32(e + 32 + 8, static_cast<std::uint32_t>(ico.size()));  // the third runs past the end
  chosen = chooseIconImage(ico, 16);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->size(), le32(e + 48 + 8));  // the 32-pixel one
}

TEST(LoadEmbeddedIcon, ErrorsOnDamagedData) {
  const Bytes good = embedded();
  struct Case {
    const char* name;
    Bytes data;
    std::string error;
  };
  Bytes noEntries = good;
  noEntries[4] = 0;
  // 6 + 16*8 - 1 = 133 bytes: one byte short of the directory that 8 entries need.
  Bytes shortDirectory(good.begin(), good.begin() + 6 + 16 * 8 - 1);
  Bytes tooManyEntries(good.begin(), good.begin() + 1000);
  tooManyEntries[4] = 0xFF;
  tooManyEntries[5] = 0xFF;
  Bytes allSkipped = good;
  // The offset plus any size passes 2^32; the expected error shows the range check does not wrap
  // round to a small value.
  for (int i = 0; i < 8; ++i) put32(allSkipped.data() + 6 + 16 * i + 12, 0xFFFFFFF0u);  // past the end, no overflow
  const Case cases[] = {
      {"empty", {}, "embedded icon is 0 bytes"},
      {"five bytes", Bytes(good.begin(), good.begin() + 5), "embedded icon is 5 bytes"},
      {"no entries", noEntries, "embedded icon has 0 entries and 374262 bytes"},
      {"directory cut short", shortDirectory, "embedded icon has 8 entries and 133 bytes"},
      {"more entries than bytes", tooManyEntries, "embedded icon has 65535 entries and 1000 bytes"},
      {"every entry outside the data", allSkipped, "no usable entry in the embedded icon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrayOps ops;
    auto icon = loadEmbeddedIcon(ops, c.data);
    ASSERT_FALSE(icon.has_value());
    EXPECT_EQ(icon.error().Message(), c.error);
    EXPECT_TRUE(ops.icons().empty());  // nothing made
  }
}

TEST(LoadEmbeddedIcon, SystemFailureKeepsTheSystemError) {
  FakeTrayOps ops;
  ops.failCreateIcon = true;
  auto icon = loadEmbeddedIcon(ops, embeddedIcon());
  ASSERT_FALSE(icon.has_value());
  // The system's message is prefixed with the name of the call that failed.
  EXPECT_EQ(icon.error().Message(), "CreateIconFromResourceEx: Access is denied.");
  EXPECT_TRUE(base::Is(icon.error(), FakeTrayOps::SystemError()));
}

// ---- the pixmaps of the status icon

// An ICO file of one 32-bit image per width, each pixel (x, y) given by colour(x, y) as
// BGRA, with the mask bit set where masked(x, y).
struct Image {
  // The width is also used as the height, since every image built here is square.
  std::uint32_t width;
  std::function<std::array<std::uint8_t, 4>(std::uint32_t x, std::uint32_t y)> colour;
  // Unmasked by default; bitCount is written only into the header, while the directory entry
  // always claims 32.
  std::function<bool(std::uint32_t x, std::uint32_t y)> masked = [](std::uint32_t, std::uint32_t) { return false; };
  std::uint16_t bitCount = 32;
};

// Lays out the 6-byte header, then one 16-byte entry per image, then the images one after another.
// Each offset is out.size() just before that image is appended. A single 2-pixel image has maskRow
// (2+31)/32*4 = 4 and a bitmap of 40 + 16 + 8 = 64 bytes at offset 22.
Bytes makeIco(const std::vector<Image>& images) {
  Bytes out(6 + 16 * images.size());
  out[2] = 1;
  out[4] = static_cast<std::uint8_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const Image& im = images[i];
    const std::uint32_t w = im.width, maskRow = (w + 31) / 32 * 4;
    Bytes bmp(40 + 4 * w * w + maskRow * w);
    put32(bmp.data(), 40);
    put32(bmp.data() + 4, w);
    // The height is twice the width because the colour image and the mask are stacked.
    put32(bmp.data() + 8, 2 * w);
    bmp[12] = 1;
    bmp[14] = static_cast<std::uint8_t>(im.bitCount);
    // The stored row 0 is the image's bottom row, so y = w - 1 - row.
    for (std::uint32_t row = 0; row < w; ++row) {  // bottom row first
      const std::uint32_t y = w - 1 - row;
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto c = im.colour(x, y);
        std::copy(c.begin(), c.end(), bmp.begin() + 40 + 4 * (row * w + x));
        // Mask bits go highest bit first: x = 0 sets 0x80, and x = 9 sets 0x40 in the row's second
        // byte.
        if (im.masked(x, y)) bmp[40 + 4 * w * w + row * maskRow + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
    std::uint8_t* e = out.data() + 6 + 16 * i;
    e[0] = e[1] = static_cast<std::uint8_t>(w % 256);
    e[4] = 1;
    e[6] = 32;
    put32(e + 8, static_cast<std::uint32_t>(bmp.size()));
    put32(e + 12, static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), bmp.begin(), bmp.end());
  }
  return out;
}

TEST(IconPixmaps, TheEmbeddedImagesUpTo64PixelsTopRowFirstInNetworkOrder) {
  const Bytes ico = embedded();
  // The limit 64 keeps six of the eight embedded widths and leaves out 128 and 256.
  auto pixmaps = iconPixmaps(ico, 64);
  ASSERT_TRUE(pixmaps.has_value()) << pixmaps.error().Message();
  std::vector<std::int32_t> widths;
  for (const Pixmap& p : *pixmaps) widths.push_back(p.Width);
  EXPECT_EQ(widths, (std::vector<std::int32_t>{16, 20, 24, 32, 48, 64}));
  for (std::size_t i = 0; i < pixmaps->size(); ++i) {
    const Pixmap& p = (*pixmaps)[i];
    SCOPED_TRACE(p.Width);
    ASSERT_EQ(p.Height, p.Width);
    ASSERT_EQ(p.Argb.size(), 4u * p.Width * p.Height);
    // The file's bottom row comes last; its BGRA becomes ARGB.
    const std::uint8_t* e = ico.data() + 6 + 16 * i;
    const std::uint8_t* bgra = ico.data() + le32(e + 12) + 40;
    const std::uint8_t* lastRow = p.Argb.data() + 4 * p.Width * (p.Height - 1);
    for (std::int32_t x = 0; x < p.Width; ++x) {
      const std::uint8_t* src = bgra + 4 * x;
      const std::uint8_t* dst = lastRow + 4 * x;
      // The file's stored row 0 becomes the pixmap's last row, and each BGRA pixel becomes ARGB by
      // reversing its bytes.
      ASSERT_EQ((std::array{dst[0], dst[1], dst[2], dst[3]}), (std::array{src[3], src[2], src[1], src[0]})) << x;
    }
  }
}

TEST(IconPixmaps, ChoosesReadsAndSkips) {
  auto red = [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 4>{0, 0, 0xFF, 0x80}; };
  auto noAlpha = [](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 1, 0};
  };
  auto corner = [](std::uint32_t x, std::uint32_t y) { return x == 0 && y == 0; };

  // Without any alpha, the mask makes the corner transparent and the rest opaque.
  auto masked = iconPixmaps(makeIco({{2, noAlpha, corner}}), 64);
  ASSERT_TRUE(masked.has_value()) << masked.error().Message();
  ASSERT_EQ(masked->size(), 1u);
  // With every alpha 0, the mask decides: (0,0) gets alpha 0, and the other pixels get 0xFF
  // followed by R = 1, G = y, B = x.
  EXPECT_EQ((*masked)[0].Argb, (std::vector<std::uint8_t>{0x00, 1, 0, 0, 0xFF, 1, 0, 1,    // top row
                                                           0xFF, 1, 1, 0, 0xFF, 1, 1, 1}));  // bottom row

  // The first of two images of one width; the wider one left out; a 24-bit one skipped.
  auto picked = iconPixmaps(makeIco({{16, red}, {16, noAlpha}, {128, red}, {24, red, corner, 24}}), 64);
  ASSERT_TRUE(picked.has_value());
  ASSERT_EQ(picked->size(), 1u);
  // 0x80 is red's alpha, so the pixmap came from the first 16-pixel image.
  EXPECT_EQ((*picked)[0].Argb[0], 0x80);

  Bytes png = makeIco({{16, red}});
  // Overwrites the start of the only image, at 6 + 16, with the bytes PNG data starts with, in
  // place of the 40-byte header.
  std::copy_n("\x89PNG\r\n\x1a\n", 8, png.begin() + 6 + 16);
  Bytes tooWide = makeIco({{16, red}});
  // Only the header's width becomes 300; the directory entry still says 16.
  put32(tooWide.data() + 6 + 16 + 4, 300);
  Bytes shortPixels = makeIco({{16, red}});
  put32(shortPixels.data() + 6 + 16 + 8, 2 * 200);  // claims 200 rows: more than the data holds
  for (const Bytes& bad : {png, tooWide, shortPixels}) {
    auto none = iconPixmaps(bad, 64);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Message(), "no usable entry in the embedded icon");
  }
  // Fewer than the 6 header bytes is reported the same way that loadEmbeddedIcon reports it.
  EXPECT_EQ(iconPixmaps(Bytes(5), 64).error().Message(), "embedded icon is 5 bytes");
}

}  // namespace
}  // namespace tray
