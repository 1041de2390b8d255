// The user32, shell32 and kernel32 calls the tray makes, as an interface with portable
// handles, and mirrors of the Windows records they pass, so that the tray's logic runs
// against a fake on any platform. Names and arguments mirror the Win32 functions.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace tray {

// HWND, HICON, HMENU, HINSTANCE, HCURSOR or a window procedure's address; 0 is null.
using Handle = std::uintptr_t;

// Mirror of POINT.
struct Point {
  std::int32_t X = 0;
  std::int32_t Y = 0;
};

// Mirror of MSG.
struct Msg {
  Handle HWnd = 0;
  std::uint32_t Message = 0;
  std::uintptr_t WParam = 0;
  std::intptr_t LParam = 0;
  std::uint32_t Time = 0;
  Point Pt;
};

// Mirror of WNDCLASSEXW.
struct WndClassEx {
  std::uint32_t CbSize = 0;
  std::uint32_t Style = 0;
  Handle LpfnWndProc = 0;
  std::int32_t CbClsExtra = 0;
  std::int32_t CbWndExtra = 0;
  Handle HInstance = 0;
  Handle HIcon = 0;
  Handle HCursor = 0;
  Handle HbrBackground = 0;
  const char16_t* LpszMenuName = nullptr;
  const char16_t* LpszClassName = nullptr;
  Handle HIconSm = 0;
};

// Mirror of GUID.
struct Guid {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};
};

// Mirror of NOTIFYICONDATAW in its complete form (ending with the balloon-icon handle).
struct NotifyIconData {
  std::uint32_t CbSize = 0;
  Handle HWnd = 0;
  std::uint32_t UID = 0;
  std::uint32_t UFlags = 0;
  std::uint32_t UCallbackMessage = 0;
  Handle HIcon = 0;
  char16_t SzTip[128] = {};
  std::uint32_t DwState = 0;
  std::uint32_t DwStateMask = 0;
  char16_t SzInfo[256] = {};
  std::uint32_t UVersion = 0;  // a union with uTimeout in the Windows record
  char16_t SzInfoTitle[64] = {};
  std::uint32_t DwInfoFlags = 0;
  Guid GuidItem;
  Handle HBalloonIcon = 0;
};

static_assert(sizeof(void*) != 8 || sizeof(NotifyIconData) == 976);
static_assert(sizeof(void*) != 8 || sizeof(WndClassEx) == 80);

// Message numbers, flags and other values of the Windows API that the tray uses.
inline constexpr std::uint32_t kWmNull = 0;
inline constexpr std::uint32_t kWmDestroy = 2;
inline constexpr std::uint32_t kWmClose = 16;
inline constexpr std::uint32_t kWmQueryEndSession = 17;
inline constexpr std::uint32_t kWmEndSession = 22;
inline constexpr std::uint32_t kWmCommand = 273;
inline constexpr std::uint32_t kWmLButtonUp = 514;
inline constexpr std::uint32_t kWmLButtonDblClk = 515;
inline constexpr std::uint32_t kWmRButtonDown = 516;
inline constexpr std::uint32_t kWmRButtonUp = 517;
inline constexpr std::uint32_t kWmTrayCallback = 0x8001;  // WM_APP + 1

inline constexpr std::uint32_t kNimAdd = 0;
inline constexpr std::uint32_t kNimModify = 1;
inline constexpr std::uint32_t kNimDelete = 2;
inline constexpr std::uint32_t kNifMessage = 1;
inline constexpr std::uint32_t kNifIcon = 2;
inline constexpr std::uint32_t kNifTip = 4;
inline constexpr std::uint32_t kNifInfo = 16;
inline constexpr std::uint32_t kNiifInfo = 1;

inline constexpr std::uint32_t kMfString = 0;
inline constexpr std::uint32_t kMfGrayed = 1;
inline constexpr std::uint32_t kMfSeparator = 0x800;
inline constexpr std::uint32_t kTpmRightButton = 2;
inline constexpr std::int32_t kSwShowNormal = 1;

inline constexpr std::int32_t kGwlpUserData = -21;
inline constexpr std::uintptr_t kIdcArrow = 32512;
inline constexpr std::int32_t kSmCxSmIcon = 49;
inline constexpr std::int32_t kSmCySmIcon = 50;
inline constexpr std::uint32_t kIconFormatVersion = 0x00030000;

class Ops {
 public:
  virtual ~Ops() = default;

  // The address the system is to call as the tray's window procedure; it hands every
  // message to windowProcedure (notify_area.h) with this table.
  virtual Handle WindowProcedure() = 0;

  // Always given a null module name: the program's own module.
  virtual Handle GetModuleHandleW() = 0;
  virtual Handle LoadCursorW(Handle instance, std::uintptr_t cursorName) = 0;
  // The class atom, or the system's error.
  virtual base::Result<std::uint16_t> RegisterClassExW(const WndClassEx& wc) = 0;
  // Position and size are always 0 and no creation data is passed.
  virtual base::Result<Handle> CreateWindowExW(std::uint32_t exStyle, const char16_t* className,
                                               const char16_t* windowName, std::uint32_t style, Handle parent,
                                               Handle menu, Handle instance) = 0;
  // 0 on failure.
  virtual std::uint32_t RegisterWindowMessageW(const char16_t* name) = 0;
  virtual base::Status Shell_NotifyIconW(std::uint32_t message, const NotifyIconData& data) = 0;
  // > 0 a message, 0 WM_QUIT, -1 an error.
  virtual std::int32_t GetMessageW(Msg* m, Handle hwnd, std::uint32_t filterMin, std::uint32_t filterMax) = 0;
  virtual bool TranslateMessage(const Msg& m) = 0;
  virtual std::intptr_t DispatchMessageW(const Msg& m) = 0;
  virtual std::intptr_t DefWindowProcW(Handle hwnd, std::uint32_t message, std::uintptr_t wParam,
                                       std::intptr_t lParam) = 0;
  virtual void PostQuitMessage(std::int32_t exitCode) = 0;
  // Callable from any thread.
  virtual bool PostMessageW(Handle hwnd, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
  virtual bool DestroyWindow(Handle hwnd) = 0;
  // The window's pointer-sized value at index (GWLP_USERDATA): set fails with the system's
  // error; get gives 0 when none was set.
  virtual base::Status SetWindowLongPtrW(Handle hwnd, std::int32_t index, std::intptr_t value) = 0;
  virtual std::intptr_t GetWindowLongPtrW(Handle hwnd, std::int32_t index) = 0;
  virtual bool DestroyIcon(Handle icon) = 0;

  // The menu.
  virtual Handle CreatePopupMenu() = 0;
  // text is null for a separator.
  virtual bool AppendMenuW(Handle menu, std::uint32_t flags, std::uintptr_t id, const char16_t* text) = 0;
  virtual bool GetCursorPos(Point* p) = 0;
  virtual bool SetForegroundWindow(Handle hwnd) = 0;
  // No rectangle is passed.
  virtual std::int32_t TrackPopupMenu(Handle menu, std::uint32_t flags, std::int32_t x, std::int32_t y,
                                      std::int32_t reserved, Handle hwnd) = 0;
  virtual bool DestroyMenu(Handle menu) = 0;
  // No parameters and no directory are passed. The instance value the shell returns.
  virtual Handle ShellExecuteW(Handle hwnd, const char16_t* verb, const char16_t* file, std::int32_t show) = 0;

  // The icon.
  virtual std::int32_t GetSystemMetrics(std::int32_t index) = 0;
  // The icon handle, or the system's error.
  virtual base::Result<Handle> CreateIconFromResourceEx(std::span<const std::uint8_t> bits, bool icon,
                                                        std::uint32_t version, std::int32_t cx, std::int32_t cy,
                                                        std::uint32_t flags) = 0;
};

}  // namespace tray
