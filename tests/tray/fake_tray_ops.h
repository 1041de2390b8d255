// A recording stand-in for the tray's operations table: it logs every call in order, plays
// scripted answers, and runs a message queue whose DispatchMessageW calls the window
// procedure, which finds its tray through the window's user data as on Windows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tray/ops.h"

namespace tray {

class FakeTrayOps final : public Ops {
 public:
  static constexpr Handle kWindow = 0x100;
  static constexpr Handle kIcon = 0x200;
  static constexpr Handle kMenu = 0x300;
  static constexpr Handle kWndProc = 0x400;

  struct MenuRow {
    std::uint32_t flags;
    std::uintptr_t id;
    std::u16string text;
    bool separator;
  };
  struct NotifyCall {
    std::uint32_t message;
    NotifyIconData data;
  };
  struct IconCall {
    std::vector<std::uint8_t> bits;
    std::int32_t cx, cy;
    std::uint32_t version, flags;
    bool icon;
  };

  // Scripted answers.
  bool failRegisterClass = false;
  bool failCreateWindow = false;
  bool failSetWindowLong = false;
  int nimAddFailures = 0;  // this many NIM_ADD calls fail first
  bool failNimModify = false;
  std::uint32_t taskbarMessage = 0xC123;
  std::int32_t smallIconWidth = 16;
  std::int32_t smallIconHeight = 16;
  bool failCreateIcon = false;
  Handle popupMenu = kMenu;  // 0: CreatePopupMenu fails
  Point cursor{100, 200};
  std::function<void()> whileMenuOpen;  // runs inside TrackPopupMenu
  std::function<void()> whenIdle;       // runs once, when GetMessageW first finds no message

  // The calls so far, one text each ("CreatePopupMenu", "PostMessageW 0"...).
  std::vector<std::string> calls() const;
  std::vector<MenuRow> rows() const;
  std::vector<NotifyCall> notifies() const;
  std::vector<IconCall> icons() const;
  // Queues a message for GetMessageW.
  void post(std::uint32_t message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

  Handle WindowProcedure() override;
  Handle GetModuleHandleW() override;
  Handle LoadCursorW(Handle instance, std::uintptr_t cursorName) override;
  base::Result<std::uint16_t> RegisterClassExW(const WndClassEx& wc) override;
  base::Result<Handle> CreateWindowExW(std::uint32_t exStyle, const char16_t* className, const char16_t* windowName,
                                       std::uint32_t style, Handle parent, Handle menu, Handle instance) override;
  std::uint32_t RegisterWindowMessageW(const char16_t* name) override;
  base::Status Shell_NotifyIconW(std::uint32_t message, const NotifyIconData& data) override;
  std::int32_t GetMessageW(Msg* m, Handle hwnd, std::uint32_t filterMin, std::uint32_t filterMax) override;
  bool TranslateMessage(const Msg& m) override;
  std::intptr_t DispatchMessageW(const Msg& m) override;
  std::intptr_t DefWindowProcW(Handle hwnd, std::uint32_t message, std::uintptr_t wParam,
                               std::intptr_t lParam) override;
  void PostQuitMessage(std::int32_t exitCode) override;
  bool PostMessageW(Handle hwnd, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;
  bool DestroyWindow(Handle hwnd) override;
  bool DestroyIcon(Handle icon) override;
  base::Status SetWindowLongPtrW(Handle hwnd, std::int32_t index, std::intptr_t value) override;
  std::intptr_t GetWindowLongPtrW(Handle hwnd, std::int32_t index) override;
  Handle CreatePopupMenu() override;
  bool AppendMenuW(Handle menu, std::uint32_t flags, std::uintptr_t id, const char16_t* text) override;
  bool GetCursorPos(Point* p) override;
  bool SetForegroundWindow(Handle hwnd) override;
  std::int32_t TrackPopupMenu(Handle menu, std::uint32_t flags, std::int32_t x, std::int32_t y, std::int32_t reserved,
                              Handle hwnd) override;
  bool DestroyMenu(Handle menu) override;
  Handle ShellExecuteW(Handle hwnd, const char16_t* verb, const char16_t* file, std::int32_t show) override;
  std::int32_t GetSystemMetrics(std::int32_t index) override;
  base::Result<Handle> CreateIconFromResourceEx(std::span<const std::uint8_t> bits, bool icon, std::uint32_t version,
                                                std::int32_t cx, std::int32_t cy, std::uint32_t flags) override;

  // The system error the failing calls give.
  static const base::Error& SystemError();

 private:
  void record(std::string call);
  void queue(Msg m);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> queue_;  // a message with HWnd 0 and Message WM_QUIT's stand-in ends the loop
  std::vector<std::string> calls_;
  std::vector<MenuRow> rows_;
  std::vector<NotifyCall> notifies_;
  std::vector<IconCall> icons_;
  std::intptr_t userData_ = 0;  // of kWindow
};

}  // namespace tray
