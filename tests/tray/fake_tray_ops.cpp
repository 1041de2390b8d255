/*
 * Implements a fake window system that logs each call as text and hands back fixed handles or the
 * configured failures. Messages go into queue_ through post, PostMessageW and PostQuitMessage.
 * GetMessageW takes them out, and DispatchMessageW passes each to the real windowProcedure with
 * this fake. The procedure then finds its tray through the user data that SetWindowLongPtrW stored
 * for kWindow, and DestroyWindow clears that data. Menu rows, notify-icon calls and icon bits are
 * recorded under mu_, so tests can read them from another thread.
 */
#include "fake_tray_ops.h"

#include <gtest/gtest.h>

#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "tray/notify_area.h"

namespace tray {
namespace {

constexpr std::uint32_t kQuitMarker = 0x12;  // WM_QUIT

// A null pointer is logged as "(null)", so the call log shows where a string was missing.
std::string text(const char16_t* s) { return s == nullptr ? "(null)" : base::FromUTF16(s); }

Msg makeMsg(Handle hwnd, std::uint32_t number, std::uintptr_t wParam, std::intptr_t lParam) {
  Msg m;
  m.HWnd = hwnd;
  m.Message = number;
  m.WParam = wParam;
  m.LParam = lParam;
  return m;
}

}  // namespace

// One static error, so tests can check with base::Is that a failure kept this exact error.
const base::Error& FakeTrayOps::SystemError() {
  static const base::Error err("Access is denied.");
  return err;
}

std::vector<std::string> FakeTrayOps::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<FakeTrayOps::MenuRow> FakeTrayOps::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}
std::vector<FakeTrayOps::NotifyCall> FakeTrayOps::notifies() const {
  std::lock_guard lock(mu_);
  return notifies_;
}
std::vector<FakeTrayOps::IconCall> FakeTrayOps::icons() const {
  std::lock_guard lock(mu_);
  return icons_;
}

void FakeTrayOps::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

// Notifies after unlocking; GetMessageW's wait rechecks that queue_ is not empty.
void FakeTrayOps::queue(Msg m) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(m);
  }
  cv_.notify_all();
}

void FakeTrayOps::post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  // Test-posted messages always target kWindow, the handle CreateWindowExW returns.
  queue(makeMsg(kWindow, message, wParam, lParam));
}

Handle FakeTrayOps::WindowProcedure() { return kWndProc; }
Handle FakeTrayOps::GetModuleHandleW() {
  record("GetModuleHandleW");
  return 0x10;
}
Handle FakeTrayOps::LoadCursorW(Handle, std::uintptr_t cursorName) {
  record(base::Sprintf("LoadCursorW %d", cursorName));
  return 0x20;
}
base::Result<std::uint16_t> FakeTrayOps::RegisterClassExW(const WndClassEx& wc) {
  // The class fields are logged so tests can check which procedure, instance and cursor were
  // registered; when failRegisterClass is set the call is still logged, then fails.
  record(base::Sprintf("RegisterClassExW %s size=%d proc=%x instance=%x cursor=%x", text(wc.LpszClassName), wc.CbSize,
                       wc.LpfnWndProc, wc.HInstance, wc.HCursor));
  if (failRegisterClass) return base::Fail(SystemError());
  return static_cast<std::uint16_t>(0xC001);
}
base::Result<Handle> FakeTrayOps::CreateWindowExW(std::uint32_t exStyle, const char16_t* className,
                                                  const char16_t* windowName, std::uint32_t style, Handle parent,
                                                  Handle menu, Handle instance) {
  record(base::Sprintf("CreateWindowExW %d %s %s %d %d %d %x", exStyle, text(className), text(windowName), style,
                       parent, menu, instance));
  if (failCreateWindow) return base::Fail(SystemError());
  return kWindow;
}
std::uint32_t FakeTrayOps::RegisterWindowMessageW(const char16_t* name) {
  record("RegisterWindowMessageW " + text(name));
  // Returns whatever the test set, so a test can post that number to act as the taskbar message.
  return taskbarMessage;
}
base::Status FakeTrayOps::Shell_NotifyIconW(std::uint32_t message, const NotifyIconData& data) {
  record(base::Sprintf("Shell_NotifyIconW %d", message));
  bool fail = false;
  {
    std::lock_guard lock(mu_);
    // Every call is recorded with its data, including the ones made to fail.
    notifies_.push_back({message, data});
    // NIM_ADD failures count down: with nimAddFailures = 2, the first two adds fail and the third
    // succeeds. NIM_MODIFY fails on every call while failNimModify is set.
    if (message == kNimAdd && nimAddFailures > 0) {
      --nimAddFailures;
      fail = true;
    }
    fail = fail || (message == kNimModify && failNimModify);
  }
  if (fail) return base::Fail(SystemError());
  return {};
}
std::int32_t FakeTrayOps::GetMessageW(Msg* m, Handle, std::uint32_t, std::uint32_t) {
  std::unique_lock lock(mu_);
  if (queue_.empty() && whenIdle) {
    // std::exchange empties whenIdle before it runs, so it runs at most once. The lock is released
    // during the call, so the callback can post messages.
    const auto idle = std::exchange(whenIdle, nullptr);
    lock.unlock();
    idle();
    lock.lock();
  }
  // No message within 10 s fails the test, and -1 is returned rather than blocking forever.
  if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty(); })) {
    ADD_FAILURE() << "GetMessageW: no message within 10 s";
    return -1;
  }
  *m = queue_.front();
  queue_.pop_front();
  // Returns 0 only for the quit marker with HWnd 0, which ends the caller's loop; a message of
  // that number posted to a window still returns 1.
  return m->Message == kQuitMarker && m->HWnd == 0 ? 0 : 1;
}
bool FakeTrayOps::TranslateMessage(const Msg&) { return false; }
std::intptr_t FakeTrayOps::DispatchMessageW(const Msg& m) {
  // Runs the real window procedure, so dispatching reaches the tray code under test through this
  // fake.
  return windowProcedure(*this, m.HWnd, m.Message, m.WParam, m.LParam);
}
std::intptr_t FakeTrayOps::DefWindowProcW(Handle, std::uint32_t message, std::uintptr_t, std::intptr_t) {
  record(base::Sprintf("DefWindowProcW %d", message));
  // A fixed value is returned, so a test can tell that the procedure passed a message on to the
  // default handling.
  return 0xDEF;
}
void FakeTrayOps::PostQuitMessage(std::int32_t exitCode) {
  record(base::Sprintf("PostQuitMessage %d", exitCode));
  // HWnd 0 is what lets GetMessageW recognise this marker as the end of the loop.
  queue(makeMsg(0, kQuitMarker, 0, 0));
}
bool FakeTrayOps::PostMessageW(Handle hwnd, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  record(base::Sprintf("PostMessageW %x %d", hwnd, message));
  queue(makeMsg(hwnd, message, wParam, lParam));
  return true;
}
bool FakeTrayOps::DestroyWindow(Handle hwnd) {
  record(base::Sprintf("DestroyWindow %x", hwnd));
  std::lock_guard lock(mu_);
  // Messages dispatched after this find no tray through GetWindowLongPtrW.
  if (hwnd == kWindow) userData_ = 0;  // the window and what it kept are gone
  return true;
}
bool FakeTrayOps::DestroyIcon(Handle icon) {
  record(base::Sprintf("DestroyIcon %x", icon));
  return true;
}
base::Status FakeTrayOps::SetWindowLongPtrW(Handle hwnd, std::int32_t index, std::intptr_t value) {
  record(base::Sprintf("SetWindowLongPtrW %x %d", hwnd, index));
  // A failure is returned before anything is stored, so a later lookup gets 0.
  if (failSetWindowLong) return base::Fail(SystemError());
  std::lock_guard lock(mu_);
  // Only kWindow's user-data slot is kept; other windows and indexes are logged but not stored.
  if (hwnd == kWindow && index == kGwlpUserData) userData_ = value;
  return {};
}
std::intptr_t FakeTrayOps::GetWindowLongPtrW(Handle hwnd, std::int32_t index) {
  std::lock_guard lock(mu_);
  return hwnd == kWindow && index == kGwlpUserData ? userData_ : 0;
}
Handle FakeTrayOps::CreatePopupMenu() {
  record("CreatePopupMenu");
  return popupMenu;
}
bool FakeTrayOps::AppendMenuW(Handle menu, std::uint32_t flags, std::uintptr_t id, const char16_t* text) {
  record(base::Sprintf("AppendMenuW %x", menu));
  std::lock_guard lock(mu_);
  // A null text is recorded as a separator row with empty text.
  rows_.push_back({flags, id, text == nullptr ? u"" : text, text == nullptr});
  return true;
}
bool FakeTrayOps::GetCursorPos(Point* p) {
  record("GetCursorPos");
  *p = cursor;
  return true;
}
bool FakeTrayOps::SetForegroundWindow(Handle hwnd) {
  record(base::Sprintf("SetForegroundWindow %x", hwnd));
  return true;
}
std::int32_t FakeTrayOps::TrackPopupMenu(Handle menu, std::uint32_t flags, std::int32_t x, std::int32_t y,
                                         std::int32_t reserved, Handle hwnd) {
  record(base::Sprintf("TrackPopupMenu %x %d %d %d %d %x", menu, flags, x, y, reserved, hwnd));
  // whileMenuOpen runs inside the call, so a test can post messages while the menu is up. The
  // result is 0 every time.
  if (whileMenuOpen) whileMenuOpen();
  return 0;
}
bool FakeTrayOps::DestroyMenu(Handle menu) {
  record(base::Sprintf("DestroyMenu %x", menu));
  return true;
}
Handle FakeTrayOps::ShellExecuteW(Handle hwnd, const char16_t* verb, const char16_t* file, std::int32_t show) {
  record(base::Sprintf("ShellExecuteW %x %s %s %d", hwnd, text(verb), text(file), show));
  return 42;
}
std::int32_t FakeTrayOps::GetSystemMetrics(std::int32_t index) {
  record(base::Sprintf("GetSystemMetrics %d", index));
  // kSmCxSmIcon gets the width; every other index gets the height.
  return index == kSmCxSmIcon ? smallIconWidth : smallIconHeight;
}
base::Result<Handle> FakeTrayOps::CreateIconFromResourceEx(std::span<const std::uint8_t> bits, bool icon,
                                                           std::uint32_t version, std::int32_t cx, std::int32_t cy,
                                                           std::uint32_t flags) {
  record("CreateIconFromResourceEx");
  {
    std::lock_guard lock(mu_);
    // The bits are copied before the failure check, so a failed call is still recorded with its
    // data.
    icons_.push_back({{bits.begin(), bits.end()}, cx, cy, version, flags, icon});
  }
  if (failCreateIcon) return base::Fail(SystemError());
  return kIcon;
}

}  // namespace tray
