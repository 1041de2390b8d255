/*
 * Tests Quote's escaping, the formatting verbs of Sprintf and its markers for bad arguments,
 * Errorf's wrapping of causes, and EscapeControls. Each expectation states the exact output text.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace {

using base::Quote;
using base::Sprintf;

TEST(Quote, FollowsThePlaceholderRules) {
  struct Case {
    std::string in, want;
  };
  // Quotes and backslashes get a backslash, and named controls get their C escape. Other controls
  // and invalid bytes become \xNN, and printable UTF-8 is kept as it is.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"caf\xc3\xa9 \xe0\xa4\xad\xe0\xa4\xbe\xe0\xa4\xb0\xe0\xa4\xa4", "\"caf\xc3\xa9 \xe0\xa4\xad\xe0\xa4\xbe\xe0\xa4\xb0\xe0\xa4\xa4\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"cut \xe2\x80", R"("cut \xe2\x80")"},                      // a character split at a byte limit
      {"\xc2\x85 \xc2\xa0", R"("\u0085 \u00a0")"},                // C1 control and no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                             // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                     // a format character beyond the BMP
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                // printable emoji as is
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                        // a real U+FFFD is printable
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Sprintf, FormatsEachVerb) {
  const base::Error err("boom");
  const std::vector<int> ports{13913, 13914, 13915, 13916};
  const std::vector<std::uint8_t> bytes{0x00, 0xab, 0x0f};
  EXPECT_EQ(Sprintf("a=%s b=%d c=%t", "x", -5, true), "a=x b=-5 c=true");
  EXPECT_EQ(Sprintf("%v", ports), "[13913 13914 13915 13916]");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{}), "[]");
  // %x gives no padding for a number, but two digits per byte for a byte vector.
  EXPECT_EQ(Sprintf("%x", 0u), "0");
  EXPECT_EQ(Sprintf("0x%x", 0x80090027u), "0x80090027");
  EXPECT_EQ(Sprintf("%x", bytes), "00ab0f");
  EXPECT_EQ(Sprintf("%v and %s", err, err), "boom and boom");
  EXPECT_EQ(Sprintf("%q", "a\"b"), R"("a\"b")");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // A missing argument, or one that does not fit the verb, is shown inline instead of failing.
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", "text"), "%!d(string=text)");
}

TEST(Errorf, WrapsTheErrorGivenForW) {
  const base::Error root("the root");
  // %w keeps root as the Cause. Is then finds it through one or more levels of wrapping.
  const base::Error wrapped = base::Errorf("open %s store: %w", "MY", root);
  EXPECT_EQ(wrapped.Message(), "open MY store: the root");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_TRUE(base::Is(wrapped, root));
  const base::Error outer = base::Errorf("start host: %w", wrapped);
  EXPECT_TRUE(base::Is(outer, root));
  EXPECT_FALSE(base::Is(outer, base::Error("the root")));  // identity, never text
  // %v uses only the text of root, so the result carries no cause.
  const base::Error flat = base::Errorf("path1=%v", root);
  EXPECT_EQ(flat.Cause(), nullptr);
}

TEST(EscapeControls, LeavesOrdinaryTextAlone) {
  EXPECT_EQ(base::EscapeControls("3f2a0c9be1d4a7c6b5e8f9a0b1c2d3e4f5a6b7c8"), "3f2a0c9be1d4a7c6b5e8f9a0b1c2d3e4f5a6b7c8");
  // Newline and CR get their letter escapes, and ESC becomes \x1b. The printable [31m after it is
  // left alone.
  EXPECT_EQ(base::EscapeControls("ab\ncd\r\x1b[31m"), "ab\\ncd\\r\\x1b[31m");
  EXPECT_EQ(base::EscapeControls("caf\xc3\xa9 \xe2\x80\xa8"), "caf\xc3\xa9 \\u2028");
}

}  // namespace
