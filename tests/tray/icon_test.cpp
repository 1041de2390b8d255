#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_tray_ops.h"
#include "tray/internal.h"

namespace tray {
namespace {

using Bytes = std::vector<std::uint8_t>;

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

TEST(EmbeddedIcon, HoldsEightUncompressed32BitImagesWithTheirMasks) {
  const Bytes ico = embedded();
  ASSERT_EQ(ico.size(), 374262u);
  ASSERT_EQ(ico[4], 8);
  const int widths[] = {16, 20, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(widths[i]);
    const std::uint8_t* e = ico.data() + 6 + 16 * i;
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
  e[16 * 1] = 16;  // the 20-pixel entry now claims 16 too: the first wins
  auto chosen = chooseIconImage(ico, 16);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->data(), ico.data() + le32(e + 12));
  put32(e + 8, 0);  // the first: size 0, skipped
  chosen = chooseIconImage(ico, 16);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->data(), ico.data() + le32(e + 16 + 12));  // the second now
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
  Bytes shortDirectory(good.begin(), good.begin() + 6 + 16 * 8 - 1);
  Bytes tooManyEntries(good.begin(), good.begin() + 1000);
  tooManyEntries[4] = 0xFF;
  tooManyEntries[5] = 0xFF;
  Bytes allSkipped = good;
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
  EXPECT_EQ(icon.error().Message(), "CreateIconFromResourceEx: Access is denied.");
  EXPECT_TRUE(base::Is(icon.error(), FakeTrayOps::SystemError()));
}

}  // namespace
}  // namespace tray
