// The pieces that read outside texts: the task definition's encoding, entities, command and
// switched-off marker; path cleaning and comparison; the install folder and approval bits.
#include <gtest/gtest.h>

#include "autostart/detect.h"
#include "autostart/paths.h"
#include "autostart/task_xml.h"
#include "base/codec.h"

namespace {

using namespace std::string_literals;

// decodeMaybeUTF16 is chosen by a leading byte-order mark: FF FE reads little-endian UTF-16, FE FF
// big-endian, EF BB BF is dropped, and anything else comes back byte for byte. Broken surrogates
// become U+FFFD.
TEST(TaskXML, Decoding) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"\xFF", "\xFF"},                                      // one byte: as it is
      {"\xFF\xFE", ""},                                      // a mark alone
      {"\xFF\xFE" "a\0b\0"s, "ab"},                          // UTF-16LE
      {"\xFF\xFE" "a\0b\0c"s, "ab"},                         // odd last byte dropped
      {"\xFE\xFF" "\0a\0b"s, "ab"},                          // UTF-16BE
      {"\xFF\xFE" "\x3D\xD8\x00\xDE"s, "\U0001F600"},        // a surrogate pair
      {"\xFF\xFE" "\x3D\xD8" "a\0"s, "\uFFFD" "a"},          // unpaired high surrogate
      {"\xFE\xFF" "\xDC\x00"s, "\uFFFD"},                    // lone low surrogate
      {"\xEF\xBB\xBF<a>", "<a>"},                            // UTF-8 mark dropped
      {"plain \xC3 bytes", "plain \xC3 bytes"},              // no validation
  };
  for (const auto& c : cases) {
    // Traced in hex, because most cases hold bytes that do not print.
    SCOPED_TRACE(base::HexLower(c.bytes));
    EXPECT_EQ(autostart::decodeMaybeUTF16(c.bytes), c.text);
  }
  // With false the pairs are read little-endian: "a\0" gives "a", and the odd trailing "b" is
  // dropped.
  EXPECT_EQ(autostart::decodeUTF16("a\0b"s, false), "a");
}

// Only the five named entities are replaced, in lowercase and with their semicolon; numeric
// references, uppercase names and a missing semicolon stay as written.
TEST(TaskXML, Unescape) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"&amp;lt;", "&lt;"},  // one pass: never "<"
      {"a &amp b &#38; &AMP;", "a &amp b &#38; &AMP;"},
      {"&", "&"},
      {"x&lt", "x&lt"},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart::unescapeXML(c.in), c.out) << c.in;
}

// commandFromTaskXML takes the first <Command> element with case-sensitive tags, trims it and
// unescapes it, and gives "" when no element is closed. taskDisabled is true only for the exact
// text "<Enabled>false</Enabled>", even inside a trigger, and works on the decoded text, so the
// UTF-16 case counts too.
TEST(TaskXML, CommandAndDisabled) {
  struct Case {
    std::string xml, command;
    bool disabled;
  };
  const Case cases[] = {
      {"<Command>a</Command><Command>b</Command>", "a", false},
      {"<Command> \"C:\\x y\\z.exe\" </Command>", "\"C:\\x y\\z.exe\"", false},
      {"<Command>&quot;a&amp;b&quot;</Command>", "\"a&b\"", false},
      {"<Command>unterminated", "", false},
      {"</Command><Command>", "", false},
      {"<command>lower</command>", "", false},
      {"<Enabled>false</Enabled><Command>x</Command>", "x", true},
      {"<Enabled> false </Enabled>", "", false},
      {"<Enabled>False</Enabled>", "", false},
      {"<Triggers><LogonTrigger><Enabled>false</Enabled></LogonTrigger></Triggers>", "", true},
      {"\xFF\xFE<\0E\0n\0a\0b\0l\0e\0d\0>\0f\0a\0l\0s\0e\0<\0/\0E\0n\0a\0b\0l\0e\0d\0>\0"s, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(autostart::commandFromTaskXML(c.xml), c.command);
    EXPECT_EQ(autostart::taskDisabled(c.xml), c.disabled);
  }
}

// normalisePath trims spaces, including no-break and ideographic spaces, strips surrounding quotes
// even when doubled, turns slashes into single backslashes, and resolves "." and "..". A ".."
// above a root is dropped, but at the start of a relative path it stays: "c:a\..\..\b" gives
// "c:..\b". A UNC server and share form the root.
TEST(Paths, Normalise) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \"\" ", ""},
      {"\u00A0\u2003\"C:/Program Files//tavro/./x.exe\"\u3000", "C:\\Program Files\\tavro\\x.exe"},
      {"\"\"C:\\a\"\"", "C:\\a"},
      {"C:\\a\\..\\..\\b", "C:\\b"},  // ".." at the root is dropped
      {"C:\\a\\b\\", "C:\\a\\b"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"c:a\\..\\..\\b", "c:..\\b"},
      {"..\\a\\..\\..\\b", "..\\..\\b"},  // relative: ".." at the start stays
      {"a\\..", "."},
      {"\\\\server\\share\\..\\x", "\\\\server\\share\\x"},
      {"\\\\host\\share", "\\\\host\\share"},  // a bare share root stays as it is
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"//server/share/dir/../y.exe", "\\\\server\\share\\y.exe"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"\\\\\\a\\\\b", "\\a\\b"},
      {"C:\\a\\\"b\"\\c", "C:\\a\\\"b\"\\c"},  // quotes inside stay
  };
  for (const auto& c : cases) EXPECT_EQ(autostart::normalisePath(c.in), c.out) << c.in;
}

// samePath normalises both sides, then compares with case folding that covers non-ASCII letters
// (Ä/ä, Σ/σ/ς). Arguments are not split off, so a path with " -strict" never equals the bare path.
TEST(Paths, Same) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"C:\\Program Files\\X\\a.exe", "c:/program files/x/A.EXE", true},
      {"\"C:\\Ä\\ß.exe\"", "c:\\ä\\ß.exe", true},
      {"C:\\ΣΑΣ\\a.exe", "c:\\σας\\a.exe", true},  // final sigma folds with sigma
      {"C:\\a.exe", "C:\\a.exe -strict", false},
      {"\"C:\\a.exe\" -strict", "C:\\a.exe", false},
      {"C:\\a\\..\\b.exe", "C:\\b.exe", true},
      {"C:\\a.exe", "D:\\a.exe", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart::samePath(c.a, c.b), c.same) << c.a << " | " << c.b;
}

// folderOf keeps the backslash of a drive root and gives "." for a bare name, and joinPath drops
// that ".". isInstallDir holds only when the folder's last part is the product folder, compared
// without case and with a trailing slash allowed; a subfolder or a longer name fails.
TEST(Paths, FolderJoinAndInstallDir) {
  EXPECT_EQ(autostart::folderOf("C:\\Program Files\\tavro DSC Signer\\tavro-sign.exe"),
            "C:\\Program Files\\tavro DSC Signer");
  EXPECT_EQ(autostart::folderOf("C:\\x.exe"), "C:\\");
  EXPECT_EQ(autostart::folderOf("x.exe"), ".");
  EXPECT_EQ(autostart::joinPath("C:\\", "unins000.exe"), "C:\\unins000.exe");
  EXPECT_EQ(autostart::joinPath(".", "unins000.exe"), "unins000.exe");
  EXPECT_EQ(autostart::joinPath("D:\\a\\b", "unins000.exe"), "D:\\a\\b\\unins000.exe");
  struct Case {
    std::string dir;
    bool install;
  };
  const Case cases[] = {
      {"C:\\Program Files\\tavro DSC Signer", true},
      {"C:/Users/u/AppData/Local/Programs/TAVRO dsc signer/", true},
      {"C:\\tavro DSC Signer\\bin", false},
      {"C:\\tavro DSC Signer2", false},
      {"C:\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart::isInstallDir(c.dir), c.install) << c.dir;
}

TEST(Approval, FirstBitSwitchesOff) {
  struct Case {
    base::Bytes bytes;
    bool disabled;
  };
  // Only the lowest bit of the first byte counts: 0x03 and 0x01 are off, 0x02 and 0xFE are on, and
  // an empty value counts as on.
  const Case cases[] = {{{0x03, 0, 0}, true}, {{0x02, 0, 0}, false}, {{}, false}, {{0x01}, true}, {{0xFE, 0x01}, false}};
  for (const auto& c : cases) EXPECT_EQ(autostart::startupApprovedDisabled(c.bytes), c.disabled);
}

}  // namespace
