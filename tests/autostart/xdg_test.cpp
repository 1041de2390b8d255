/*
 * Checks the desktop-entry reader and the Exec-program extractor against tables of input text and
 * expected results. ParseDesktopEntry takes the whole file text and returns a DesktopEntry, and
 * each of its five fields is compared separately. ExecProgram takes an Exec value and returns the
 * unquoted program from its first word.
 */
#include "autostart/xdg.h"

#include <gtest/gtest.h>

namespace {

using autostart::DesktopEntry;
using autostart::ExecProgram;
using autostart::ParseDesktopEntry;

TEST(DesktopEntry, ReadsTheKeysOfItsGroup) {
  struct Case {
    const char* name;
    std::string text;
    // The fields, in order: HasGroup, Exec, TryExec, Hidden, AutostartOff, matching the
    // comparisons in the loop below.
    DesktopEntry want;
  };
  const Case cases[] = {
      {"plain", "[Desktop Entry]\nType=Application\nExec=tavro-sign\nTryExec=tavro-sign\n",
       {true, "tavro-sign", "tavro-sign", false, false}},
      {"byte-order mark, CRLF, comments, blanks, spaces around =",
       "\xEF\xBB\xBF# a comment\r\n\r\n[Desktop Entry]\r\n  Exec = /usr/bin/tavro-sign -strict \r\n",
       {true, "/usr/bin/tavro-sign -strict", "", false, false}},
      {"keys of other groups and before any group are not the entry's",
       "Exec=before\n[Desktop Action quit]\nExec=action\nHidden=true\n[Desktop Entry]\nExec[de]=localised\n",
       {true, "", "", false, false}},
      {"first value of a repeated key", "[Desktop Entry]\nExec=first\nExec=second\n", {true, "first", "", false, false}},
      {"switched off by Hidden", "[Desktop Entry]\nHidden=true\n", {true, "", "", true, false}},
      {"switched off by the GNOME key", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n",
       {true, "", "", false, true}},
      {"booleans as 1 and 0", "[Desktop Entry]\nHidden=1\nX-GNOME-Autostart-enabled=0\n", {true, "", "", true, true}},
      {"enabled or unreadable booleans switch nothing off",
       "[Desktop Entry]\nHidden=yes\nX-GNOME-Autostart-enabled=true\n", {true, "", "", false, false}},
      {"string escapes", "[Desktop Entry]\nExec=\"/opt/a\\sb\\\\\\\\c/prog\" \\q\n",
       {true, "\"/opt/a b\\\\c/prog\" \\q", "", false, false}},
      {"no group at all", "Exec=tavro-sign\n", {false, "", "", false, false}},
      {"empty", "", {false, "", "", false, false}},
  };
  for (const auto& c : cases) {
    // Labels any failed expectation with the case name, so the failing row can be found.
    SCOPED_TRACE(c.name);
    const DesktopEntry got = ParseDesktopEntry(c.text);
    EXPECT_EQ(got.HasGroup, c.want.HasGroup);
    EXPECT_EQ(got.Exec, c.want.Exec);
    EXPECT_EQ(got.TryExec, c.want.TryExec);
    EXPECT_EQ(got.Hidden, c.want.Hidden);
    EXPECT_EQ(got.AutostartOff, c.want.AutostartOff);
  }
}

TEST(DesktopEntry, ExecProgramIsTheFirstWordUnquoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"tavro-sign", "tavro-sign"},
      {"  /usr/bin/tavro-sign -strict %U", "/usr/bin/tavro-sign"},
      {"\"/opt/tavro DSC Signer/tavro-sign\" -strict", "/opt/tavro DSC Signer/tavro-sign"},
      {R"("/opt/a\"b\`c\$d\\e/x")", "/opt/a\"b`c$d\\e/x"},
      {"/opt/100%%/prog", "/opt/100%/prog"},
      {"\"/opt/open quote", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [exec, want] : cases) EXPECT_EQ(ExecProgram(exec), want) << exec;
}

}  // namespace
