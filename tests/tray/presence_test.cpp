// What the tray shows and does, checked the way each platform shows it: the Windows
// notification area over its fake table (tooltip, balloon, popup menu, WM_COMMAND) and the
// Linux status icon over its fake session bus (tooltip property, notification, dbusmenu
// layout, menu events). Both must show the same texts and rows and do the same things.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/unicode.h"
#include "fake_bus_ops.h"
#include "fake_tray_ops.h"
#include "tray/icon.h"
#include "tray/notify_area.h"
#include "tray/presence.h"
#include "tray/status_icon.h"

namespace tray {
namespace {

// One row as a user sees it.
struct Row {
  // Rows are compared by what a user sees, so both platforms reduce to this same shape.
  std::string text;  // empty for a separator
  bool separator = false;
  bool enabled = false;

  // Defaulted equality lets whole row vectors be compared with EXPECT_EQ.
  bool operator==(const Row&) const = default;
};

// Prints a row in failure messages, e.g. "Open log file (enabled)" or "----" for a separator.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << (r.separator ? "----" : r.text) << (r.enabled ? " (enabled)" : "");
}

// What a run showed and did.
struct Seen {
  std::string tooltip;
  std::string notificationTitle;
  std::string notificationText;
  std::vector<Row> rows;
  // Paths passed to ShellExecuteW "open" on Windows or OpenFile on Linux.
  std::vector<std::string> opened;  // files handed to the desktop
  bool quitCalled = false;
  // Set when the tray returned without ctx being stopped, which only a command or the platform
  // itself can cause.
  bool endedByItself = false;  // the tray ended without a stop
};

enum class Platform { kWindows, kLinux };

std::string platformName(const ::testing::TestParamInfo<Platform>& info) {
  return info.param == Platform::kWindows ? "WindowsNotificationArea" : "LinuxStatusIcon";
}

// Shows the tray, opens its menu, chooses the row with the text `choose` (none: nothing),
// and ends it.
Seen showAndChoose(Platform platform, Options opts, const std::string& choose = {}) {
  Seen seen;
  // Quit only records the call and never stops ctx, so endedByItself tells whether the tray closed
  // on its own.
  opts.Quit = [&seen] { seen.quitCalled = true; };
  base::StopContext ctx;
  if (platform == Platform::kWindows) {
    FakeTrayOps ops;
    // Runs while the popup is tracked: posts WM_COMMAND for each row whose text equals choose,
    // using that row's command number.
    ops.whileMenuOpen = [&] {
      for (const auto& r : ops.rows()) {
        if (!choose.empty() && base::FromUTF16(r.text) == choose) ops.post(kWmCommand, r.id);
      }
    };
    bool idle = false;
    // whenIdle fires only if the chosen command left the loop running, and then closes it; so idle
    // false means the command ended the tray.
    ops.whenIdle = [&] {  // only when the command did not end the tray
      idle = true;
      ops.post(kWmClose);
    };
    ops.post(kWmTrayCallback, 0, kWmRButtonUp);
    run(ctx, opts, ops, embeddedIcon());
    const auto notifies = ops.notifies();
    seen.tooltip = base::FromUTF16(notifies.at(0).data.SzTip);
    seen.notificationTitle = base::FromUTF16(notifies.at(1).data.SzInfoTitle);
    seen.notificationText = base::FromUTF16(notifies.at(1).data.SzInfo);
    for (const auto& r : ops.rows()) {
      // A row counts as enabled when it is not a separator and lacks the grayed flag.
      seen.rows.push_back({base::FromUTF16(r.text), r.separator, !r.separator && (r.flags & kMfGrayed) == 0});
    }
    for (const auto& c : ops.calls()) {
      // Strips the 21-character prefix "ShellExecuteW 0 open " and the trailing " 1"; for
      // "ShellExecuteW 0 open a.log 1" (28 chars) that keeps 28 - 23 = 5 chars, "a.log".
      if (c.starts_with("ShellExecuteW 0 open ")) seen.opened.push_back(c.substr(21, c.size() - 23));
    }
    seen.endedByItself = !idle;
  } else {
    FakeBusOps ops;
    // then steps run in order once the bus is up; this one reads the whole layout from the root
    // (0, depth -1) and clicks the chosen row.
    ops.then([&](BusEvents& bus) {
      auto layout = bus.GetLayout(0, -1, {});
      ASSERT_TRUE(layout.has_value());
      for (const MenuItem& item : layout->Children) {
        Row r;
        for (const MenuProperty& p : item.Properties) {
          if (p.Name == "type") r.separator = std::get<std::string>(p.Value) == "separator";
          if (p.Name == "label") r.text = std::get<std::string>(p.Value);
          if (p.Name == "enabled") r.enabled = std::get<bool>(p.Value);
        }
        seen.rows.push_back(r);
        if (!choose.empty() && r.text == choose) {
          EXPECT_TRUE(bus.Event(item.Id, "clicked").has_value());
        }
      }
    });
    // The second step stops ctx; if a click already ended the tray, ctx stays unstopped.
    ops.then([&](BusEvents&) { ctx.Stop(); });  // ends the tray unless the command already did
    runStatusIcon(ctx, opts, ops, embeddedIcon());
    seen.tooltip = ops.exported().ToolTipTitle;
    seen.notificationTitle = ops.notifications().at(0).Summary;
    seen.notificationText = ops.notifications().at(0).Body;
    for (const auto& c : ops.calls()) {
      // Drops the 9-character "OpenFile " prefix, leaving the path.
      if (c.starts_with("OpenFile ")) seen.opened.push_back(c.substr(9));
    }
    // Quit in opts never stops ctx, so an unstopped ctx means the tray ended itself.
    seen.endedByItself = !ctx.Stopped();
  }
  return seen;
}

Options options(std::size_t sites, std::string autostart = "Starts at sign-in: yes") {
  Options o;
  o.Version = "1.1.2";
  o.Port = 13914;
  o.LogPath = "/home/me/.config/tavro-sign/tavro-sign.log";
  for (std::size_t i = 0; i < sites; ++i) o.AllowedSites.push_back("https://site" + std::to_string(i) + ".example");
  o.Autostart = std::move(autostart);
  return o;
}

class Presence : public ::testing::TestWithParam<Platform> {};

TEST_P(Presence, TooltipAndStartNotification) {
  const Seen seen = showAndChoose(GetParam(), options(2));
  EXPECT_EQ(seen.tooltip, "TAVRO DSC Signer 1.1.2 \u2014 listening on 127.0.0.1:13914");
  EXPECT_EQ(seen.notificationTitle, "TAVRO DSC Signer is running");
  EXPECT_EQ(seen.notificationText, "Listening on 127.0.0.1:13914. Right-click this icon for options.");
}

TEST_P(Presence, MenuRows) {
  struct Case {
    const char* name;
    std::size_t sites;
    std::string autostart;
  };
  const Case cases[] = {
      {"no sites: the heading alone", 0, "Starts at sign-in: yes"},
      {"eight sites, no counting row", 8, "Starts at sign-in: yes"},
      {"nine sites: and 1 more", 9, "Starts at sign-in: NO"},
      {"twenty sites: and 12 more", 20, "Starts at sign-in: yes"},
      {"no autostart row", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Options o = options(c.sites, c.autostart);
    std::vector<Row> want = {{"TAVRO DSC Signer 1.1.2"}, {"Listening on 127.0.0.1:13914"}};
    if (!c.autostart.empty()) want.push_back({c.autostart});
    want.push_back({"", true});
    want.push_back({"Will sign only for:"});
    // At most eight sites are listed; beyond that one row counts the rest, e.g. 20 sites give 8
    // rows and "and 12 more".
    for (std::size_t i = 0; i < std::min<std::size_t>(c.sites, 8); ++i) want.push_back({"    " + o.AllowedSites[i]});
    if (c.sites > 8) want.push_back({"    and " + std::to_string(c.sites - 8) + " more"});
    want.push_back({"", true});
    // Only "Open log file" and "Quit" are enabled; every other row is a label.
    want.push_back({"Open log file", false, true});
    want.push_back({"", true});
    want.push_back({"Quit TAVRO DSC Signer", false, true});
    EXPECT_EQ(showAndChoose(GetParam(), o).rows, want);
  }
}

TEST_P(Presence, ASiteHoldingANulIsLeftOutAndTheRowsAfterItStay) {
  Options o = options(0);
  // The explicit length keeps the NUL inside the middle site, which would otherwise end the
  // literal.
  o.AllowedSites = {"https://a.example", std::string("https://b\0.example", 17), "https://c.example"};
  const auto rows = showAndChoose(GetParam(), o).rows;
  // Three sites would give twelve rows; dropping the NUL site leaves eleven, with c.example moving
  // up to row 6.
  ASSERT_EQ(rows.size(), 11u);  // twelve rows less the one with the NUL
  EXPECT_EQ(rows[5].text, "    https://a.example");
  EXPECT_EQ(rows[6].text, "    https://c.example");
  EXPECT_EQ(rows.back().text, "Quit TAVRO DSC Signer");
}

TEST_P(Presence, Commands) {
  struct Case {
    const char* name;
    std::string row;
    bool withLogPath;
    std::vector<std::string> opened;
    bool quit;
  };
  const Case cases[] = {
      {"quit: asks the agent to stop and ends the tray", "Quit TAVRO DSC Signer", true, {}, true},
      {"open log file", "Open log file", true, {"/home/me/.config/tavro-sign/tavro-sign.log"}, false},
      {"open log file without a path", "Open log file", false, {}, false},
      {"a greyed row does nothing", "Will sign only for:", true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options(2);
    if (!c.withLogPath) o.LogPath.clear();
    const Seen seen = showAndChoose(GetParam(), o, c.row);
    EXPECT_EQ(seen.opened, c.opened);
    EXPECT_EQ(seen.quitCalled, c.quit);
    // Only quit ends the tray by itself; opening the log or choosing a grayed row leaves it
    // running until the test ends it.
    EXPECT_EQ(seen.endedByItself, c.quit);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPlatforms, Presence, ::testing::Values(Platform::kWindows, Platform::kLinux),
                         platformName);

TEST(MenuRows, CommandNumbersAndKinds) {
  // Checks kinds and command numbers directly: both site rows share kCmdSites, and separators
  // carry 0 and no text.
  const auto rows = menuRows(options(1));
  using K = MenuRow::Kind;
  const std::vector<MenuRow> want = {
      {K::kLabel, kCmdTitle, "TAVRO DSC Signer 1.1.2"},
      {K::kLabel, kCmdPort, "Listening on 127.0.0.1:13914"},
      {K::kLabel, kCmdAutostart, "Starts at sign-in: yes"},
      {K::kSeparator, 0, ""},
      {K::kLabel, kCmdSites, "Will sign only for:"},
      {K::kLabel, kCmdSites, "    https://site0.example"},
      {K::kSeparator, 0, ""},
      {K::kCommand, kCmdOpenLog, "Open log file"},
      {K::kSeparator, 0, ""},
      {K::kCommand, kCmdQuit, "Quit TAVRO DSC Signer"},
  };
  EXPECT_EQ(rows, want);
}

}  // namespace
}  // namespace tray
