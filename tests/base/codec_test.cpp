/*
 * Tests Base64 encoding and decoding, hex decoding, and the Unicode helpers for lower-casing, case
 * folding, trimming and UTF-16 round trips.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace {

TEST(Base64, PaddedAndRawForms) {
  EXPECT_EQ(base::Base64Encode(base::AsBytes("")), "");
  EXPECT_EQ(base::Base64Encode(base::AsBytes("f")), "Zg==");
  EXPECT_EQ(base::Base64Encode(base::AsBytes("fo")), "Zm8=");
  EXPECT_EQ(base::Base64Encode(base::AsBytes("foo")), "Zm9v");
  struct Case {
    std::string in;
    bool padded_ok, raw_ok;
    std::string want;
  };
  // Every input goes through both decoders. The padded decoder needs = to fill out the last group
  // of four, and the raw decoder refuses =. Both skip CR and LF. A lone Z cannot hold a whole
  // byte, and = before the end fails both.
  const Case cases[] = {
      {"Zm9v", true, true, "foo"},     {"Zm8=", true, false, "fo"},  {"Zm8", false, true, "fo"},
      {"Zg==", true, false, "f"},      {"Zg", false, true, "f"},     {"Z", false, false, ""},
      {"Zm\r\n9v", true, true, "foo"}, {"Zm9v!", false, false, ""},  {"Z===", false, false, ""},
      {"Zm=v", false, false, ""},
  };
  for (const Case& c : cases) {
    auto p = base::Base64DecodePadded(c.in);
    auto r = base::Base64DecodeRaw(c.in);
    EXPECT_EQ(p.has_value(), c.padded_ok) << c.in;
    EXPECT_EQ(r.has_value(), c.raw_ok) << c.in;
    // The text is compared only where the decoder succeeded. A failed result has no value to read.
    if (p) { EXPECT_EQ(base::AsText(*p), c.want); }
    if (r) { EXPECT_EQ(base::AsText(*r), c.want); }
  }
}

TEST(Hex, DecodesEitherCase) {
  auto b = base::HexDecode("00aBfF");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (base::Bytes{0x00, 0xab, 0xff}));
  // An odd number of digits cannot form whole bytes, so it is refused, as are non-hex letters.
  EXPECT_FALSE(base::HexDecode("abc"));
  EXPECT_FALSE(base::HexDecode("zz"));
}

TEST(Unicode, LowerCasingAndFoldingDoNotDependOnTheLocale) {
  EXPECT_EQ(base::ToLower("CCA India 2022 \xc3\x89MUDHRA"), "cca india 2022 \xc3\xa9mudhra");
  EXPECT_EQ(base::ToLower("\xce\xa3"), "\xcf\x83");  // Greek capital sigma
  EXPECT_TRUE(base::EqualFold("Digest", "dIGEST"));
  EXPECT_TRUE(base::EqualFold("\xe2\x84\xaa", "k"));  // Kelvin sign
  EXPECT_FALSE(base::EqualFold("digest", "digests"));
  // Everything before x, the three-byte sequence included, is trimmed along with the trailing
  // newline.
  EXPECT_EQ(base::TrimSpace(" \t\xe2\x80\x83x y\n"), "x y");
  // The four-byte sequence has to survive UTF-16 as a pair of code units and come back unchanged.
  EXPECT_EQ(base::FromUTF16(base::ToUTF16("a\xf0\x9f\x98\x80\xc3\xa9")), "a\xf0\x9f\x98\x80\xc3\xa9");
}

}  // namespace
