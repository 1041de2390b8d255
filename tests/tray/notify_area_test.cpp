/*
 * Tests the Windows notification-area tray against FakeTrayOps, which records each system call as
 * a text line such as "Shell_NotifyIconW 0" and answers with fixed handles (window 100 and menu
 * 300 in the recorded lines). TrayTest supplies shared options whose Logf feeds a LogLines, so
 * each test can compare both the calls made and the lines logged. The tests go from single pieces
 * (showMenu, command, copyUTF16, wndProc) up to run, which registers the class, makes the window
 * and icon, shows the balloon, pumps queued messages and tears everything down. Run-level tests
 * queue messages on the fake with post before calling run, and end it by WM_CLOSE, a quit command,
 * end of session or a stop from another thread.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/unicode.h"
#include "fake_tray_ops.h"
#include "log_lines.h"
#include "tray/icon.h"
#include "tray/notify_area.h"

namespace tray {
namespace {

using Calls = std::vector<std::string>;

// Turns a UTF-16 field of the notify record into UTF-8, so it can be compared with ordinary string
// literals.
std::string text(const char16_t* s) { return base::FromUTF16(s); }

std::vector<std::string> sites(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("https://site" + std::to_string(i) + ".example");
  return out;
}

// A tray record over the fake, its log lines collected.
class TrayTest : public ::testing::Test {
 protected:
  // Two sites here give an 11-row menu: title, port, autostart, separator, heading, two sites,
  // separator, open log, separator, quit.
  Options options() {
    Options o;
    o.Version = "1.1.2";
    o.Port = 13914;
    o.LogPath = "C:\\Users\\me\\AppData\\Roaming\\tavro-sign\\tavro-sign.log";
    o.AllowedSites = sites(2);
    o.Autostart = "Starts at sign-in: yes";
    // Every tray made from these options logs into log_, which lines() reads back.
    o.Logf = log_.logf();
    return o;
  }
  Calls lines() { return log_.lines(); }
  // Only the calls whose text begins with one of the names.
  Calls callsNamed(std::initializer_list<std::string_view> names) {
    // Keeps the fake's call order; a call matching two of the names is pushed once for each, so
    // callers pass names that do not overlap.
    Calls out;
    for (const std::string& c : ops_.calls()) {
      for (std::string_view n : names) {
        if (c.starts_with(n)) out.push_back(c);
      }
    }
    return out;
  }

  // Shared by the fixture's simpler tests; the looped tests make a fresh FakeTrayOps per case so
  // calls do not pile up, while log_ stays shared and is cleared per case.
  FakeTrayOps ops_;
  LogLines log_;
};

// ---- the menu (its rows are checked for both platforms in presence_test.cpp)

TEST_F(TrayTest, MenuCallsComeInOrderAroundTheRows) {
  Tray t(ops_, options(), {});
  // showMenu needs a window handle to bring forward and to own the popup, so it is set by hand
  // here instead of by run.
  t.hwnd = FakeTrayOps::kWindow;
  t.showMenu();
  Calls order = ops_.calls();
  const auto appended = std::count_if(order.begin(), order.end(),
                                      [](const std::string& c) { return c == "AppendMenuW 300"; });
  // Counting the appends with menu handle 300 shows every row went into the popup and none
  // elsewhere.
  EXPECT_EQ(appended, 11);  // every row into the popup menu
  order.erase(
      std::remove_if(order.begin(), order.end(), [](const std::string& c) { return c.starts_with("AppendMenuW"); }),
      order.end());
  // With the row appends removed, the order is fixed: the menu is made, placed at the cursor,
  // shown, followed by a posted message 0 to the window, and only then destroyed.
  EXPECT_EQ(order, (Calls{"CreatePopupMenu", "GetCursorPos", "SetForegroundWindow 100",
                          "TrackPopupMenu 300 2 100 200 0 100", "PostMessageW 100 0", "DestroyMenu 300"}));
  const auto rows = ops_.rows();
  ASSERT_EQ(rows.size(), 11u);
  // The title row is a grayed label, row 3 is the first separator and row 8 is "Open log file"
  // with its command number.
  EXPECT_EQ(rows[0].flags, kMfGrayed);
  EXPECT_EQ(rows[3].flags, kMfSeparator);
  EXPECT_TRUE(rows[3].separator);
  EXPECT_EQ(rows[8].flags, kMfString);
  EXPECT_EQ(rows[8].id, kCmdOpenLog);
}

TEST_F(TrayTest, MenuThatCannotBeMadeShowsNothing) {
  // A zero from CreatePopupMenu means no menu, so showMenu must stop there: no cursor lookup, no
  // track and no DestroyMenu.
  ops_.popupMenu = 0;
  Tray t(ops_, options(), {});
  t.showMenu();
  EXPECT_EQ(ops_.calls(), Calls{"CreatePopupMenu"});
}

TEST_F(TrayTest, Commands) {
  struct Case {
    const char* name;
    std::uint16_t id;
    bool withQuit;
    bool withLogPath;
    Calls calls;
    bool quitCalled;
  };
  // Command numbers used below: 6 quits, 5 opens the log, 1 is the grayed title and 7 matches no
  // row.
  const Case cases[] = {
      {"quit", 6, true, true, {"PostQuitMessage 0"}, true},
      {"quit without a Quit function", 6, false, true, {"PostQuitMessage 0"}, false},
      {"open log",
       5,
       true,
       true,
       {"ShellExecuteW 0 open C:\\Users\\me\\AppData\\Roaming\\tavro-sign\\tavro-sign.log 1"},
       false},
      {"open log without a path", 5, true, false, {}, false},
      {"a grayed row", 1, true, true, {}, false},
      {"unknown", 7, true, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrayOps ops;
    Options o = options();
    bool quit = false;
    bool quitBeforeLoopEnd = false;
    if (c.withQuit) {
      // The Quit callback records whether the fake had seen any call yet; an empty list proves
      // Quit ran before PostQuitMessage.
      o.Quit = [&] {
        quit = true;
        quitBeforeLoopEnd = ops.calls().empty();
      };
    }
    // An empty LogPath must leave "open log" as a no-op, with no ShellExecuteW at all.
    if (!c.withLogPath) o.LogPath.clear();
    Tray t(ops, o, {});
    t.command(c.id);
    EXPECT_EQ(ops.calls(), c.calls);
    EXPECT_EQ(quit, c.quitCalled);
    if (c.quitCalled) {
      EXPECT_TRUE(quitBeforeLoopEnd);
    }
  }
}

TEST_F(TrayTest, AppendItemWidensTheCommandNumberWithoutSign) {
  // 0xFFFF must come back as 65535, not as a sign-extended value.
  appendItem(ops_, 0x300, kMfString, 0xFFFF, "x");
  ASSERT_EQ(ops_.rows().size(), 1u);
  EXPECT_EQ(ops_.rows()[0].id, 0xFFFFu);
}

// ---- copyUTF16

TEST(CopyUTF16, CopiesCutsAndRefuses) {
  // At 200 units the long text is well past the 128-unit field, so it must be cut.
  const std::string longText(200, 'a');
  const std::string smiley = "\xF0\x9F\x98\x80";  // U+1F600: a surrogate pair in UTF-16
  struct Case {
    const char* name;
    std::string text;
    std::u16string want;  // the whole field afterwards
  };
  const std::u16string fresh(128, u'x');
  // Builds the expected whole field: the head as written, then the untouched 'x' units after it;
  // for "Hi —" plus its NUL that is 5 units, so units 5 to 127 stay 'x'.
  auto field = [&](std::u16string head) { return head + fresh.substr(head.size()); };
  const Case cases[] = {
      {"short text with its NUL, the rest untouched", "Hi \u2014", field(std::u16string(u"Hi \u2014") + u'\0')},
      {"empty", "", field(std::u16string(1, u'\0'))},
      {"exactly 127 units", std::string(127, 'b'), std::u16string(127, u'b') + u'\0'},
      {"longer: cut to 127 and a NUL", longText, std::u16string(127, u'a') + u'\0'},
      {"a NUL inside: nothing copied", std::string("ab\0cd", 5), fresh},
      {"a pair across the cut is not split", std::string(126, 'c') + smiley, std::u16string(126, u'c') + u'\0' + u'\0'},
      {"a pair before the cut stays", std::string(125, 'c') + smiley + "d",
       std::u16string(125, u'c') + u"\U0001F600" + u'\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string f = fresh;
    copyUTF16(std::span<char16_t>(f.data(), f.size()), c.text);
    EXPECT_EQ(f, c.want);
  }
}

// ---- the window procedure

TEST_F(TrayTest, WindowProcedure) {
  struct Case {
    const char* name;
    std::uint32_t taskbarMsg;
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
    std::intptr_t result;
    Calls calls;  // without the menu's rows
    Calls log;
  };
  const Calls menu = {"CreatePopupMenu",         "GetCursorPos",
                      "SetForegroundWindow 100", "TrackPopupMenu 300 2 100 200 0 100",
                      "PostMessageW 100 0",      "DestroyMenu 300"};
  // Sets bits above the low 32 of lParam; the case using it checks that only the low bits choose
  // the mouse event.
  const std::intptr_t highBits = static_cast<std::intptr_t>(std::uint64_t{5} << 32);
  // 0xC123 stands for the registered TaskbarCreated message, and 0xDEF is what the fake's
  // DefWindowProcW returns, so a 0xDEF result means the default handled the message.
  const Case cases[] = {
      {"taskbar created: icon re-added",
       0xC123,
       0xC123,
       0,
       0,
       0,
       {"Shell_NotifyIconW 0"},
       {"tray icon added (taskbar created)"}},
      {"no taskbar message registered", 0, 0, 0, 0, 0xDEF, {"DefWindowProcW 0"}, {}},
      {"left release", 0xC123, kWmTrayCallback, 0, kWmLButtonUp, 0, menu, {}},
      {"left double-click", 0xC123, kWmTrayCallback, 0, kWmLButtonDblClk, 0, menu, {}},
      {"right release", 0xC123, kWmTrayCallback, 0, kWmRButtonUp, 0, menu, {}},
      {"right release, lParam high bits ignored", 0xC123, kWmTrayCallback, 0, highBits | kWmRButtonUp, 0, menu, {}},
      {"right press", 0xC123, kWmTrayCallback, 0, kWmRButtonDown, 0, {}, {}},
      {"left press", 0xC123, kWmTrayCallback, 0, 513, 0, {}, {}},
      {"mouse move", 0xC123, kWmTrayCallback, 0, 512, 0, {}, {}},
      {"command: low 16 bits only", 0xC123, kWmCommand, 0x70006, 0, 0, {"PostQuitMessage 0"}, {}},
      {"command 0x10005 opens the log",
       0xC123,
       kWmCommand,
       0x10005,
       0,
       0,
       {"ShellExecuteW 0 open C:\\Users\\me\\AppData\\Roaming\\tavro-sign\\tavro-sign.log 1"},
       {}},
      {"close ends the loop, window kept", 0xC123, kWmClose, 0, 0, 0, {"PostQuitMessage 0"}, {}},
      {"destroy", 0xC123, kWmDestroy, 0, 0, 0, {"PostQuitMessage 0"}, {}},
      {"query end session", 0xC123, kWmQueryEndSession, 0, 0, 1, {}, {}},
      {"end session, not ending", 0xC123, kWmEndSession, 0, 0, 0, {}, {}},
      {"end session, ending", 0xC123, kWmEndSession, 1, 0, 0, {"PostQuitMessage 0"}, {}},
      {"anything else", 0xC123, 15, 3, 4, 0xDEF, {"DefWindowProcW 15"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrayOps ops;
    log_.clear();
    Tray t(ops, options(), {});
    t.hwnd = FakeTrayOps::kWindow;
    // wndProc compares each message with taskbarMsg, so a zero here checks that an unregistered
    // message cannot be mistaken for it when message 0 arrives.
    t.taskbarMsg = c.taskbarMsg;
    const std::intptr_t result = wndProc(ops, &t, FakeTrayOps::kWindow, c.message, c.wParam, c.lParam);
    EXPECT_EQ(result, c.result);
    Calls got = ops.calls();
    // Row appends are dropped so the menu cases compare only the fixed call order held in menu.
    got.erase(std::remove_if(got.begin(), got.end(), [](const std::string& s) { return s.starts_with("AppendMenuW"); }),
              got.end());
    EXPECT_EQ(got, c.calls);
    EXPECT_EQ(lines(), c.log);
  }
}

TEST_F(TrayTest, WindowProcedureWithoutATrayUsesTheDefault) {
  // A window whose user data holds no tray yet: the messages of its creation.
  for (std::uint32_t message : {kWmClose, kWmCommand, kWmTrayCallback, kWmQueryEndSession}) {
    // Without a tray in the window's user data every message goes to the default procedure; the
    // recorded numbers are the message values: WM_CLOSE 16, WM_COMMAND 273, the tray callback
    // 0x8001 (32769) and WM_QUERYENDSESSION 17.
    EXPECT_EQ(windowProcedure(ops_, FakeTrayOps::kWindow, message, 6, kWmRButtonUp), 0xDEF);
  }
  EXPECT_EQ(ops_.calls(),
            (Calls{"DefWindowProcW 16", "DefWindowProcW 273", "DefWindowProcW 32769", "DefWindowProcW 17"}));
}

TEST_F(TrayTest, TaskbarCreatedWhenTheAddFailsAgainLogsNothing) {
  // The add fails once, so the re-add on TaskbarCreated fails too; it must not log success.
  ops_.nimAddFailures = 1;
  Tray t(ops_, options(), {});
  t.taskbarMsg = 0xC123;
  EXPECT_EQ(wndProc(ops_, &t, FakeTrayOps::kWindow, 0xC123, 0, 0), 0);
  EXPECT_TRUE(lines().empty());
}

// ---- Run: create, balloon, loop, destroy

TEST_F(TrayTest, RunShowsTheIconAndBalloonAndCleansUpWhenStopped) {
  base::StopContext ctx;
  // Queued before run; the loop takes messages in this order, so reaching WM_NULL means the mouse
  // move was already handled.
  ops_.post(kWmTrayCallback, 0, 512);  // a mouse move: ignored
  ops_.post(kWmNull);                  // seen by the loop once the balloon is up
  std::thread stopper([&] {
    while (callsNamed({"DefWindowProcW 0"}).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ctx.Stop();
  });
  run(ctx, options(), ops_, embeddedIcon());
  stopper.join();

  // Set-up order: module handle, arrow cursor (32512), class, window, the tray pointer stored at
  // user-data index -21, TaskbarCreated registration, small-icon width and height (49, 50), then
  // the icon.
  EXPECT_EQ(callsNamed({"GetModuleHandleW", "LoadCursorW", "RegisterClassExW", "CreateWindowExW", "SetWindowLongPtrW",
                        "RegisterWindowMessageW", "GetSystemMetrics", "CreateIconFromResourceEx"}),
            (Calls{"GetModuleHandleW", "LoadCursorW 32512",
                   "RegisterClassExW TavroSignTray size=80 proc=400 instance=10 cursor=20",
                   "CreateWindowExW 0 TavroSignTray TAVRO DSC Signer 0 0 0 10", "SetWindowLongPtrW 100 -21",
                   "RegisterWindowMessageW TaskbarCreated",
                   "GetSystemMetrics 49", "GetSystemMetrics 50", "CreateIconFromResourceEx"}));
  // Added, balloon, then at the end: removed, window destroyed, picture freed.
  EXPECT_EQ(callsNamed({"Shell_NotifyIconW", "DestroyWindow", "DestroyIcon", "PostMessageW 100 16", "PostQuitMessage"}),
            (Calls{"Shell_NotifyIconW 0", "Shell_NotifyIconW 1", "PostMessageW 100 16", "PostQuitMessage 0",
                   "Shell_NotifyIconW 2", "DestroyWindow 100", "DestroyIcon 200"}));

  const auto n = ops_.notifies();
  ASSERT_EQ(n.size(), 3u);
  const NotifyIconData& added = n[0].data;
  EXPECT_EQ(added.CbSize, 976u);
  EXPECT_EQ(added.HWnd, FakeTrayOps::kWindow);
  EXPECT_EQ(added.UID, 1u);
  // 7 combines the message, icon and tip flags; the callback message is 0x8001, the value wndProc
  // treats as kWmTrayCallback.
  EXPECT_EQ(added.UFlags, 7u);
  EXPECT_EQ(added.UCallbackMessage, 0x8001u);
  EXPECT_EQ(added.HIcon, FakeTrayOps::kIcon);
  EXPECT_EQ(text(added.SzTip), "TAVRO DSC Signer 1.1.2 \u2014 listening on 127.0.0.1:13914");
  EXPECT_EQ(added.UVersion, 0u);
  EXPECT_EQ(added.SzInfo[0], u'\0');

  const NotifyIconData& balloon = n[1].data;
  // The balloon is a separate modify (1) carrying only the info flag 16, with info icon kind 1.
  EXPECT_EQ(balloon.UFlags, 16u);
  EXPECT_EQ(balloon.DwInfoFlags, 1u);
  EXPECT_EQ(balloon.HIcon, FakeTrayOps::kIcon);
  EXPECT_EQ(text(balloon.SzInfoTitle), "TAVRO DSC Signer is running");
  EXPECT_EQ(text(balloon.SzInfo), "Listening on 127.0.0.1:13914. Right-click this icon for options.");

  // The delete must reuse the exact record used for the add, byte for byte.
  EXPECT_EQ(std::memcmp(&n[2].data, &added, sizeof added), 0);  // removal uses the stored record
  EXPECT_EQ(lines(), Calls{"tray icon added"});
}

TEST_F(TrayTest, IconAddedOnlyWhenTheTaskbarAnnouncesItselfWithoutASecondBalloon) {
  // The first add fails, so the balloon modify is still sent right after it, and each
  // TaskbarCreated afterwards re-adds the icon from the stored record without a new modify.
  ops_.nimAddFailures = 1;
  ops_.post(0xC123);  // "TaskbarCreated"
  ops_.post(0xC123);  // the shell restarts
  ops_.post(kWmClose);
  run(base::StopContext(), options(), ops_, embeddedIcon());
  EXPECT_EQ(lines(),
            (Calls{"tray icon not added yet (Shell_NotifyIcon(NIM_ADD): Access is denied.); waiting for the taskbar",
                   "tray icon added (taskbar created)", "tray icon added (taskbar created)"}));
  EXPECT_EQ(callsNamed({"Shell_NotifyIconW"}),
            (Calls{"Shell_NotifyIconW 0", "Shell_NotifyIconW 1", "Shell_NotifyIconW 0", "Shell_NotifyIconW 0",
                   "Shell_NotifyIconW 2"}));
  for (const auto& call : ops_.notifies()) {
    if (call.message == kNimAdd) {
      EXPECT_EQ(call.data.UFlags, 7u);  // the stored record: no balloon
    }
  }
}

TEST_F(TrayTest, ABalloonThatCannotBeShownIsLogged) {
  // A failed balloon must not stop the run; the icon stays added and the skip is logged.
  ops_.failNimModify = true;
  ops_.post(kWmClose);
  run(base::StopContext(), options(), ops_, embeddedIcon());
  EXPECT_EQ(lines(),
            (Calls{"tray icon added", "tray notification skipped (Shell_NotifyIcon(NIM_MODIFY): Access is denied.)"}));
}

TEST_F(TrayTest, QuitFromTheMenuEndsRun) {
  base::StopContext ctx;
  Options o = options();
  o.Quit = [ctx] { ctx.Stop(); };
  // The menu hook posts the quit command while the popup is tracked, so the loop handles it after
  // the menu closes.
  ops_.whileMenuOpen = [this] { ops_.post(kWmCommand, kCmdQuit); };
  ops_.post(kWmTrayCallback, 0, kWmRButtonUp);
  run(ctx, o, ops_, embeddedIcon());
  EXPECT_TRUE(ctx.Stopped());
  EXPECT_EQ(callsNamed({"DestroyWindow"}), Calls{"DestroyWindow 100"});
}

TEST_F(TrayTest, EndOfSessionEndsRunWithoutAStop) {
  base::StopContext ctx;
  // End of session with wParam 0 is ignored, the query is only answered, and only wParam 1 ends
  // the loop; ctx is never stopped.
  ops_.post(kWmEndSession, 0);
  ops_.post(kWmQueryEndSession);
  ops_.post(kWmEndSession, 1);
  run(ctx, options(), ops_, embeddedIcon());
  EXPECT_FALSE(ctx.Stopped());
  EXPECT_EQ(callsNamed({"PostQuitMessage", "DestroyWindow"}), (Calls{"PostQuitMessage 0", "DestroyWindow 100"}));
}

TEST_F(TrayTest, WithoutAPictureTheIconIsAddedWithoutOne) {
  ops_.failCreateIcon = true;
  ops_.post(kWmClose);
  run(base::StopContext(), options(), ops_, embeddedIcon());
  EXPECT_EQ(lines(), (Calls{"tray icon: CreateIconFromResourceEx: Access is denied.; falling back to the default",
                            "tray icon added"}));
  // A failed picture leaves the handle at 0; the icon is added anyway and nothing is freed at the
  // end.
  EXPECT_EQ(ops_.notifies().at(0).data.HIcon, 0u);
  EXPECT_TRUE(callsNamed({"DestroyIcon"}).empty());
}

TEST_F(TrayTest, HeadlessWhenTheClassOrWindowCannotBeMade) {
  struct Case {
    const char* name;
    // Each case fails one step further into set-up; each earlier step's call is still recorded,
    // and nothing after the failure runs.
    int failing;  // 0 the class, 1 the window, 2 the window's pointer to its tray
    std::string line;
    Calls calls;
  };
  const Case cases[] = {
      {"class",
       0,
       "tray unavailable: RegisterClassEx: Access is denied.; running headless",
       {"GetModuleHandleW", "LoadCursorW 32512",
        "RegisterClassExW TavroSignTray size=80 proc=400 instance=10 cursor=20"}},
      {"window",
       1,
       "tray unavailable: CreateWindowEx: Access is denied.; running headless",
       {"GetModuleHandleW", "LoadCursorW 32512",
        "RegisterClassExW TavroSignTray size=80 proc=400 instance=10 cursor=20",
        "CreateWindowExW 0 TavroSignTray TAVRO DSC Signer 0 0 0 10"}},
      {"a window that could not find its tray is not kept",
       2,
       "tray unavailable: SetWindowLongPtr: Access is denied.; running headless",
       {"GetModuleHandleW", "LoadCursorW 32512",
        "RegisterClassExW TavroSignTray size=80 proc=400 instance=10 cursor=20",
        "CreateWindowExW 0 TavroSignTray TAVRO DSC Signer 0 0 0 10", "SetWindowLongPtrW 100 -21", "DestroyWindow 100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrayOps ops;
    ops.failRegisterClass = c.failing == 0;
    ops.failCreateWindow = c.failing == 1;
    ops.failSetWindowLong = c.failing == 2;
    log_.clear();
    base::StopContext ctx;
    // The stopper waits for the headless line, then stops ctx so run can return.
    std::thread stopper([&] {
      while (lines().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ctx.Stop();
    });
    run(ctx, options(), ops, embeddedIcon());
    stopper.join();
    EXPECT_EQ(lines(), Calls{c.line});
    EXPECT_EQ(ops.calls(), c.calls);  // no icon
  }
}

// A stop that comes while start-up still checks the sign-in entry: no window, no icon and
// no balloon that would show only to vanish.
TEST_F(TrayTest, StopBeforeTheTrayMakesNone) {
  base::StopContext ctx;
  // Stopped before run: the test expects not a single fake call and no log line.
  ctx.Stop();
  run(ctx, options(), ops_, embeddedIcon());
  EXPECT_EQ(ops_.calls(), Calls{});
  EXPECT_EQ(lines(), Calls{});
}

TEST(Tray, RunOfTheSystemTrayReturnsAtOnceWhenAlreadyStopped) {
  base::StopContext ctx;
  ctx.Stop();
  Options opts;
  opts.Version = "1.1.2";
  opts.Port = 13913;
  ::tray::Run(ctx, opts);  // touches neither the desktop nor the session bus
  EXPECT_TRUE(ctx.Stopped());
}

TEST(Tray, LogfWithoutALogFunctionDoesNothing) {
  Options opts;
  // A default Logf holds no function; calling it must be a no-op.
  opts.Logf("tray %s", "started");  // must not crash
  std::string got;
  opts.Logf = base::Logf([&](std::string_view m) { got = m; });
  opts.Logf("tray icon on port %d", 13913);
  EXPECT_EQ(got, "tray icon on port 13913");
}

}  // namespace
}  // namespace tray
