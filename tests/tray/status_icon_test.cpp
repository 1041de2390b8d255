// The Linux status icon's logic over the fake session bus: start and registration, the
// watcher's comings and goings, the notification, the menu's answers to any arguments, and
// the ways a run ends.
#include "tray/status_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "fake_bus_ops.h"
#include "log_lines.h"
#include "tray/icon.h"

namespace tray {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Bus name the icon asks for; the call records and the name-taken error line below are built from
// it.
constexpr char kService[] = "org.kde.StatusNotifierItem-4242-1";

// Each test gets a fresh fake bus, stop context and log, so call records and log lines never carry
// over between tests.
class StatusIconTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.Version = "1.1.2";
    o.Port = 13913;
    o.LogPath = "/home/me/.config/tavro-sign/tavro-sign.log";
    o.AllowedSites = {"https://tavro.example", "https://www.tavro.example"};
    o.Autostart = "Starts at sign-in: yes";
    // Routing Logf into the fixture's log is what lets lines() and waitForLine see every message
    // the icon writes.
    o.Logf = log_.logf();
    return o;
  }
  Lines lines() { return log_.lines(); }
  bool waitForLine(const std::string& line) { return log_.waitFor(line); }
  // Runs the icon until the scripted steps have run and then stops it.
  void runScript(StatusIconSettings settings = {}) {
    // Queued after any steps the test added before calling, so the stop comes last and
    // runStatusIcon returns only once those steps have run.
    ops_.then([this](BusEvents&) { ctx_.Stop(); });
    runStatusIcon(ctx_, options(), ops_, embeddedIcon(), settings);
  }

  FakeBusOps ops_;
  base::StopContext ctx_;
  LogLines log_;
};

TEST_F(StatusIconTest, StartsRegistersWithTheWatcherAndNotifies) {
  runScript();
  // Start-up order: connect, take the name, export the objects, register, then notify; the number
  // after the service name counts registrations and reads 2 after a re-registration in a later
  // test.
  EXPECT_EQ(ops_.calls(), (Lines{"Open", std::string("RequestName ") + kService, "Export org.kde.StatusNotifierWatcher",
                                 std::string("RegisterStatusNotifierItem ") + kService + " 1", "Notify"}));
  EXPECT_EQ(lines(), Lines{"tray icon added"});

  const ItemProperties p = ops_.exported();
  EXPECT_EQ(p.Category, "ApplicationStatus");
  EXPECT_EQ(p.Id, "tavro-sign");
  EXPECT_EQ(p.Title, "TAVRO DSC Signer");
  EXPECT_EQ(p.Status, "Active");
  // With a usable picture the icon name stays empty and the pixmaps must match what iconPixmaps
  // builds from the same bytes with 64; the damaged-picture test shows the opposite case.
  EXPECT_EQ(p.IconName, "");
  EXPECT_EQ(p.IconPixmap, *iconPixmaps(embeddedIcon(), 64));
  EXPECT_EQ(p.ToolTipTitle, "TAVRO DSC Signer 1.1.2 \u2014 listening on 127.0.0.1:13913");
  EXPECT_EQ(p.ToolTipText, "");
  EXPECT_TRUE(p.ItemIsMenu);
  EXPECT_EQ(p.Menu, "/MenuBar");

  const auto n = ops_.notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].AppName, "TAVRO DSC Signer");
  EXPECT_EQ(n[0].AppIcon, "dialog-information");
  // Under the freedesktop notification spec, -1 leaves the expiry to the notification server.
  EXPECT_EQ(n[0].ExpireTimeout, -1);
}

// A stop that comes while start-up still checks the sign-in entry: no connection at all.
TEST_F(StatusIconTest, StopBeforeTheIconMakesNone) {
  // Stopping before the run starts must keep even Open from being called and leave the log empty.
  ctx_.Stop();
  runStatusIcon(ctx_, options(), ops_, embeddedIcon());
  EXPECT_EQ(ops_.calls(), Lines{});
  EXPECT_EQ(lines(), Lines{});
}

TEST_F(StatusIconTest, HeadlessWhenTheIconCannotBeMade) {
  struct Case {
    const char* name;
    int failing;  // 0 the connection, 1 the name, 2 the objects
    std::string line;
  };
  const Case cases[] = {
      {"no session bus", 0,
       "tray unavailable: connect to the session bus: no session bus: neither DBUS_SESSION_BUS_ADDRESS nor "
       "XDG_RUNTIME_DIR is set; running headless"},
      {"name taken", 1,
       "tray unavailable: request the name org.kde.StatusNotifierItem-4242-1: File exists; running headless"},
      {"objects", 2, "tray unavailable: export the status icon: Device or resource busy; running headless"},
  };
  // Each case builds its own fake bus and context and clears the shared log, so one failure cannot
  // leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBusOps ops;
    if (c.failing == 0) ops.failOpen = base::Error("no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
    if (c.failing == 1) ops.failRequestName = base::Error("File exists");
    if (c.failing == 2) ops.failExport = base::Error("Device or resource busy");
    log_.clear();
    base::StopContext ctx;
    // A failed start leaves the run serving headless until stopped, so this thread waits for the
    // expected line and only then stops it.
    std::thread stopper([&] {
      waitForLine(c.line);
      ctx.Stop();
    });
    runStatusIcon(ctx, options(), ops, embeddedIcon());
    stopper.join();
    EXPECT_EQ(lines(), Lines{c.line});
    // Whatever step fails, registration must never be attempted.
    for (const auto& call : ops.calls()) EXPECT_FALSE(call.starts_with("Register")) << call;
  }
}

// The first registration fails because no watcher is present; after the 50 ms watcherWait the icon
// logs the headless line, and a later NameOwnerChanged for the watcher makes it register again.
TEST_F(StatusIconTest, NoWatcherWithinTheWaitIsHeadlessUntilOneAppears) {
  ops_.watcherPresent = false;
  std::thread panel([this] {
    ASSERT_TRUE(waitForLine(
        "tray unavailable: RegisterStatusNotifierItem: The name org.kde.StatusNotifierWatcher was not provided by any "
        ".service files; running headless"));
    ops_.watcherPresent = true;
    ops_.arrive([](BusEvents& bus) { bus.NameOwnerChanged("org.kde.StatusNotifierWatcher", ":1.7"); });
    ASSERT_TRUE(waitForLine("tray icon added (status notifier watcher appeared)"));
    ctx_.Stop();
  });
  runStatusIcon(ctx_, options(), ops_, embeddedIcon(), {.watcherWait = 50ms});
  panel.join();
  // Index 3 is the first registration, after Open, RequestName and Export.
  EXPECT_EQ(ops_.calls().at(3), std::string("RegisterStatusNotifierItem ") + kService + " 1");
  EXPECT_EQ(ops_.calls().back(), std::string("RegisterStatusNotifierItem ") + kService + " 2");
  // Exactly two lines: the headless notice and the late "added" line.
  EXPECT_EQ(lines().size(), 2u);
  // The wait for the watcher is the only one with a limit; after it, none.
  const auto waits = ops_.waits();
  ASSERT_GE(waits.size(), 2u);
  EXPECT_TRUE(waits.front().has_value());
  EXPECT_LE(*waits.front(), 50ms);
  EXPECT_FALSE(waits.back().has_value());
}

// With a 10 s wait the watcher arrives in time, so no headless line is written.
TEST_F(StatusIconTest, AWatcherThatAppearsWithinTheWaitGetsTheIconQuietly) {
  ops_.watcherPresent = false;
  ops_.then([this](BusEvents& bus) {
    ops_.watcherPresent = true;
    bus.NameOwnerChanged("org.kde.StatusNotifierWatcher", ":1.7");
  });
  runScript({.watcherWait = 10s});
  EXPECT_EQ(lines(), Lines{"tray icon added"});
}

TEST_F(StatusIconTest, AWatcherThatRestartsGetsTheIconAgain) {
  // An empty new owner means the watcher left; the next step gives it a new owner.
  ops_.then([](BusEvents& bus) { bus.NameOwnerChanged("org.kde.StatusNotifierWatcher", ""); });
  ops_.then([](BusEvents& bus) { bus.NameOwnerChanged("org.kde.StatusNotifierWatcher", ":1.9"); });
  // A late answer to the first registration counts no more.
  ops_.then([](BusEvents& bus) { bus.ItemRegistered(1, base::Fail("Message recipient disconnected")); });
  // A name change for an unrelated service must not trigger a registration, keeping the count at
  // 2.
  ops_.then([](BusEvents& bus) { bus.NameOwnerChanged("org.example.Other", ":1.10"); });
  runScript();
  EXPECT_EQ(lines(), (Lines{"tray icon added", "tray icon added (status notifier watcher appeared)"}));
  EXPECT_EQ(std::ranges::count_if(ops_.calls(), [](const std::string& c) { return c.starts_with("Register"); }), 2);
}

// A missing notification service costs only one log line; the icon itself is still registered.
TEST_F(StatusIconTest, WithoutANotificationServiceOneLineAndTheIconStillShows) {
  ops_.notificationsPresent = false;
  runScript();
  EXPECT_EQ(lines(), (Lines{"tray icon added",
                            "tray notification skipped (Notify: The name org.freedesktop.Notifications was not "
                            "provided by any .service files)"}));
}

TEST_F(StatusIconTest, WithoutAPictureTheIconHasTheDefaultName) {
  // Five bytes are not a picture, so the icon logs the size, exports the fallback name and no
  // pixmaps.
  const std::vector<std::uint8_t> damaged(5);
  ops_.then([this](BusEvents&) { ctx_.Stop(); });
  runStatusIcon(ctx_, options(), ops_, damaged);
  EXPECT_EQ(lines(), (Lines{"tray icon: embedded icon is 5 bytes; falling back to the default", "tray icon added"}));
  EXPECT_EQ(ops_.exported().IconName, "application-x-executable");
  EXPECT_TRUE(ops_.exported().IconPixmap.empty());
}

TEST_F(StatusIconTest, QuitEndsTheRunAndALostBusLeavesItHeadless) {
  // Quit with no Quit function: only the icon ends.
  {
    FakeBusOps ops;
    // Row 11 is the Quit row; clicking it with no Quit function ends the run but leaves the
    // context unstopped.
    ops.then([](BusEvents& bus) { ASSERT_TRUE(bus.Event(11, "clicked").has_value()); });
    Options o = options();
    o.Quit = nullptr;
    base::StopContext ctx;
    runStatusIcon(ctx, o, ops, embeddedIcon());
    EXPECT_FALSE(ctx.Stopped());
  }
  log_.clear();
  // The bus goes away: one line, then the agent serves on until it is stopped.
  ops_.failProcess = base::Error("Connection reset by peer");
  std::thread stopper([this] {
    waitForLine("tray unavailable: session bus: Connection reset by peer; running headless");
    ctx_.Stop();
  });
  runStatusIcon(ctx_, options(), ops_, embeddedIcon());
  stopper.join();
  EXPECT_EQ(lines(), Lines{"tray unavailable: session bus: Connection reset by peer; running headless"});
}

TEST_F(StatusIconTest, OpenLogFileThatCannotStartIsLogged) {
  ops_.failOpenFile = true;
  // Clicking row 9 asks the bus ops to open the log file; the failure is logged instead of ending
  // the run.
  ops_.then([](BusEvents& bus) { ASSERT_TRUE(bus.Event(9, "clicked").has_value()); });
  runScript();
  EXPECT_EQ(ops_.calls().back(), "OpenFile /home/me/.config/tavro-sign/tavro-sign.log");
  EXPECT_EQ(lines().back(), "tray open log file: start xdg-open: No such file or directory");
}

// ---- the menu's answers, whatever a caller on the bus sends

std::vector<std::int32_t> ids(const std::vector<MenuItem>& items) {
  std::vector<std::int32_t> out;
  for (const MenuItem& i : items) out.push_back(i.Id);
  return out;
}

TEST_F(StatusIconTest, MenuAnswersAnyArguments) {
  StatusIcon icon(ops_, options(), embeddedIcon());  // 11 rows: ids 1 to 11, 0 the root
  const std::vector<std::string> none, labelOnly = {"label"}, unknownName = {"no-such-property"};

  auto all = icon.GetLayout(0, -1, none);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Properties, (std::vector<MenuProperty>{{"children-display", std::string("submenu")}}));
  ASSERT_EQ(all->Children.size(), 11u);
  EXPECT_EQ(all->Children[0], (MenuItem{1, {{"label", std::string("TAVRO DSC Signer 1.1.2")}, {"enabled", false}}, {}}));
  EXPECT_EQ(all->Children[3], (MenuItem{4, {{"type", std::string("separator")}}, {}}));
  EXPECT_EQ(all->Children[10], (MenuItem{11, {{"label", std::string("Quit TAVRO DSC Signer")}, {"enabled", true}}, {}}));

  // The menu is flat, so depth 1 or 7 gives the same children as unlimited (-1), and depth 0 gives
  // none.
  EXPECT_EQ(icon.GetLayout(0, 1, none)->Children.size(), 11u);
  EXPECT_EQ(icon.GetLayout(0, 7, none)->Children.size(), 11u);
  EXPECT_TRUE(icon.GetLayout(0, 0, none)->Children.empty());
  // Even the smallest int32 depth gets an answer rather than an error.
  EXPECT_TRUE(icon.GetLayout(0, -2147483647 - 1, none).has_value());
  // A leaf row asked for as the parent yields no children.
  EXPECT_EQ(icon.GetLayout(5, -1, none)->Children.size(), 0u);
  // A property-name list keeps only the named properties; an unknown name leaves none.
  EXPECT_EQ(icon.GetLayout(1, -1, labelOnly)->Properties.size(), 1u);
  EXPECT_TRUE(icon.GetLayout(1, -1, unknownName)->Properties.empty());
  // Ids past the last row, negative ids and both int32 extremes are refused by every method, with
  // the id in the message.
  for (const std::int32_t bad : {12, -1, 2147483647, -2147483647 - 1}) {
    SCOPED_TRACE(bad);
    auto layout = icon.GetLayout(bad, -1, none);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().Message(), "no menu item " + std::to_string(bad));
    EXPECT_FALSE(icon.GetProperty(bad, "label").has_value());
    EXPECT_FALSE(icon.Event(bad, "clicked").has_value());
    EXPECT_FALSE(icon.AboutToShow(bad).has_value());
  }

  // An empty id list means every row, root 0 included, in ascending order.
  EXPECT_EQ(ids(icon.GetGroupProperties({}, none)), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  const std::vector<std::int32_t> someIds = {11, 1, 1, 999, -5};
  // Requested ids come back sorted, each once, with unknown ones dropped: {11, 1, 1, 999, -5}
  // gives {1, 11}.
  EXPECT_EQ(ids(icon.GetGroupProperties(someIds, labelOnly)), (std::vector<std::int32_t>{1, 11}));
  const std::vector<std::int32_t> unknownIds = {999};
  // Only unknown ids give an empty answer, not an error.
  EXPECT_TRUE(icon.GetGroupProperties(unknownIds, none).empty());

  EXPECT_EQ(std::get<std::string>(*icon.GetProperty(2, "label")), "Listening on 127.0.0.1:13913");
  EXPECT_EQ(std::get<bool>(*icon.GetProperty(9, "enabled")), true);
  // Separator rows carry no "enabled" property, so asking for it fails.
  EXPECT_FALSE(icon.GetProperty(10, "enabled").has_value());  // a separator
  // The property name is quoted with its newline escaped in the message.
  EXPECT_EQ(icon.GetProperty(2, "type\n").error().Message(), "menu item 2 has no property \"type\\n\"");
  // The root answers false to AboutToShow.
  EXPECT_EQ(*icon.AboutToShow(0), false);

  // Events that do nothing: the root, greyed rows, anything but a click.
  for (const auto& [id, event] : std::vector<std::pair<std::int32_t, std::string>>{
           {0, "clicked"}, {1, "clicked"}, {4, "clicked"}, {11, "hovered"}, {11, "opened"}, {11, ""}, {9, "Clicked"}}) {
    EXPECT_TRUE(icon.Event(id, event).has_value());
  }
  const std::vector<MenuEvent> noEvents, unknownEvents = {{99, "clicked"}, {-1, "clicked"}},
                                         mixed = {{99, "clicked"}, {11, "hovered"}};
  // An empty group succeeds with an empty list.
  EXPECT_TRUE(icon.EventGroup(noEvents)->empty());
  // When no id is known the whole group fails; with at least one known id it succeeds and returns
  // the unknown ids.
  EXPECT_EQ(icon.EventGroup(unknownEvents).error().Message(), "none of the menu items is known");
  EXPECT_EQ(*icon.EventGroup(mixed), std::vector<std::int32_t>{99});
  // No event above reached the bus ops, so nothing was opened or called.
  EXPECT_TRUE(ops_.calls().empty());  // nothing opened, nothing called
}

// Underscores are doubled so none is read as a mnemonic mark, leading spaces are kept, and an
// invalid byte becomes U+FFFD (EF BF BD).
TEST(MenuLabel, DoublesUnderscoresAndMendsBrokenUTF8) {
  EXPECT_EQ(menuLabel("    https://my_site.example"), "    https://my__site.example");
  EXPECT_EQ(menuLabel("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(menuLabel("__"), "____");
}

}  // namespace
}  // namespace tray
