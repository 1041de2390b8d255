// The real user32/shell32/kernel32 calls behind the tray, and the compile-time proof that
// the tray's record mirrors have the layouts of the Windows records they stand for.
#include "tray/ops_windows.h"

#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <cstddef>
#include <cstring>

#include "base/system_error.h"
#include "tray/notify_area.h"

namespace tray {
namespace {

// Asserts that a mirror member sits at the same offset and has the same size as its Windows
// counterpart, so the reinterpret_casts and memcpy below read and write the real records exactly;
// a failing check names the member.
#define TAVRO_SAME_MEMBER(Mirror, Win, m, w)                            \
  static_assert(offsetof(Mirror, m) == offsetof(Win, w), #m " offset"); \
  static_assert(sizeof(Mirror::m) == sizeof(Win::w), #m " size")

static_assert(sizeof(Point) == sizeof(POINT));
TAVRO_SAME_MEMBER(Point, POINT, X, x);
TAVRO_SAME_MEMBER(Point, POINT, Y, y);

// GetMessageW writes straight into a Msg through a cast, so MSG's whole size and each member must
// match.
static_assert(sizeof(Msg) == sizeof(MSG));
TAVRO_SAME_MEMBER(Msg, MSG, HWnd, hwnd);
TAVRO_SAME_MEMBER(Msg, MSG, Message, message);
TAVRO_SAME_MEMBER(Msg, MSG, WParam, wParam);
TAVRO_SAME_MEMBER(Msg, MSG, LParam, lParam);
TAVRO_SAME_MEMBER(Msg, MSG, Time, time);
TAVRO_SAME_MEMBER(Msg, MSG, Pt, pt);

// RegisterClassExW reads the mirror through a cast; 80 is also the size ops.h asserts on builds
// with 8-byte pointers, so the fake build checks the same figure.
static_assert(sizeof(WndClassEx) == sizeof(WNDCLASSEXW) && sizeof(WndClassEx) == 80);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, CbSize, cbSize);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, Style, style);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, LpfnWndProc, lpfnWndProc);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, CbClsExtra, cbClsExtra);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, CbWndExtra, cbWndExtra);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, HInstance, hInstance);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, HIcon, hIcon);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, HCursor, hCursor);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, HbrBackground, hbrBackground);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, LpszMenuName, lpszMenuName);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, LpszClassName, lpszClassName);
TAVRO_SAME_MEMBER(WndClassEx, WNDCLASSEXW, HIconSm, hIconSm);

// Only the GUID's size is checked here; its place in the notification record is checked with
// GuidItem below.
static_assert(sizeof(Guid) == sizeof(GUID));
// The whole record, through HBalloonIcon, must match because Shell_NotifyIconW copies it byte for
// byte into the real structure.
static_assert(sizeof(NotifyIconData) == sizeof(NOTIFYICONDATAW) && sizeof(NotifyIconData) == 976);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, CbSize, cbSize);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, HWnd, hWnd);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, UID, uID);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, UFlags, uFlags);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, UCallbackMessage, uCallbackMessage);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, HIcon, hIcon);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, SzTip, szTip);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, DwState, dwState);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, DwStateMask, dwStateMask);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, SzInfo, szInfo);
// UVersion shares its slot with uTimeout in the Windows union, so this one offset check covers
// both.
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, UVersion, uVersion);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, SzInfoTitle, szInfoTitle);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, DwInfoFlags, dwInfoFlags);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, GuidItem, guidItem);
TAVRO_SAME_MEMBER(NotifyIconData, NOTIFYICONDATAW, HBalloonIcon, hBalloonIcon);

#undef TAVRO_SAME_MEMBER

// Turns the portable integer handle back into the Windows pointer type a call expects; 0 becomes
// nullptr.
template <class T>
T As(Handle h) {
  return reinterpret_cast<T>(h);
}
Handle H(const void* p) { return reinterpret_cast<Handle>(p); }
// char16_t and wchar_t are both 16-bit UTF-16 units on Windows, so the cast only changes the
// pointer's type.
LPCWSTR W(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }
// Reads the thread's last error, so it has to run directly after the failing call, before any
// other call that could overwrite it.
base::Error LastError() { return base::SystemError(GetLastError()); }

// The address WindowProcedure hands out; the system calls it for each message of the tray window,
// and it forwards the message to windowProcedure with the process-wide table.
LRESULT CALLBACK trayWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  try {
    return windowProcedure(windowsOps(), H(hwnd), message, wParam, lParam);
  } catch (...) {
    return 0;  // nothing may unwind into the system
  }
}

class WindowsOps final : public Ops {
 public:
  // The function's address as an integer, for WndClassEx.LpfnWndProc.
  Handle WindowProcedure() override { return reinterpret_cast<Handle>(&trayWindowProc); }
  Handle GetModuleHandleW() override { return H(::GetModuleHandleW(nullptr)); }
  Handle LoadCursorW(Handle instance, std::uintptr_t cursorName) override {
    return H(::LoadCursorW(As<HINSTANCE>(instance), MAKEINTRESOURCEW(cursorName)));
  }
  base::Result<std::uint16_t> RegisterClassExW(const WndClassEx& wc) override {
    const ATOM atom = ::RegisterClassExW(reinterpret_cast<const WNDCLASSEXW*>(&wc));
    if (atom == 0) return base::Fail(LastError());
    return atom;
  }
  base::Result<Handle> CreateWindowExW(std::uint32_t exStyle, const char16_t* className, const char16_t* windowName,
                                       std::uint32_t style, Handle parent, Handle menu, Handle instance) override {
    const HWND hwnd = ::CreateWindowExW(exStyle, W(className), W(windowName), style, 0, 0, 0, 0, As<HWND>(parent),
                                        As<HMENU>(menu), As<HINSTANCE>(instance), nullptr);
    if (hwnd == nullptr) return base::Fail(LastError());
    return H(hwnd);
  }
  std::uint32_t RegisterWindowMessageW(const char16_t* name) override { return ::RegisterWindowMessageW(W(name)); }
  base::Status Shell_NotifyIconW(std::uint32_t message, const NotifyIconData& data) override {
    // Shell_NotifyIconW takes a non-const pointer, so it is given a real NOTIFYICONDATAW filled
    // from the mirror, and the caller's const record stays untouched; the asserts make the two
    // sizes equal.
    NOTIFYICONDATAW copy;
    std::memcpy(&copy, &data, sizeof copy);
    if (!::Shell_NotifyIconW(message, &copy)) return base::Fail(LastError());
    return {};
  }
  std::int32_t GetMessageW(Msg* m, Handle hwnd, std::uint32_t filterMin, std::uint32_t filterMax) override {
    // The Windows return is declared BOOL but is -1 on error; it is passed through unchanged, so
    // callers can tell 0 (WM_QUIT) from -1.
    return ::GetMessageW(reinterpret_cast<MSG*>(m), As<HWND>(hwnd), filterMin, filterMax);
  }
  bool TranslateMessage(const Msg& m) override { return ::TranslateMessage(reinterpret_cast<const MSG*>(&m)); }
  std::intptr_t DispatchMessageW(const Msg& m) override { return ::DispatchMessageW(reinterpret_cast<const MSG*>(&m)); }
  std::intptr_t DefWindowProcW(Handle hwnd, std::uint32_t message, std::uintptr_t wParam,
                               std::intptr_t lParam) override {
    return ::DefWindowProcW(As<HWND>(hwnd), message, wParam, lParam);
  }
  void PostQuitMessage(std::int32_t exitCode) override { ::PostQuitMessage(exitCode); }
  bool PostMessageW(Handle hwnd, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override {
    return ::PostMessageW(As<HWND>(hwnd), message, wParam, lParam);
  }
  bool DestroyWindow(Handle hwnd) override { return ::DestroyWindow(As<HWND>(hwnd)); }
  bool DestroyIcon(Handle icon) override { return ::DestroyIcon(As<HICON>(icon)); }
  base::Status SetWindowLongPtrW(Handle hwnd, std::int32_t index, std::intptr_t value) override {
    // 0 is both a failure and a previous value of 0: the last error tells them apart.
    ::SetLastError(0);
    // The previous value that SetWindowLongPtrW returns is discarded; only success or failure is
    // reported.
    if (::SetWindowLongPtrW(As<HWND>(hwnd), index, value) == 0 && ::GetLastError() != 0) return base::Fail(LastError());
    return {};
  }
  std::intptr_t GetWindowLongPtrW(Handle hwnd, std::int32_t index) override {
    return ::GetWindowLongPtrW(As<HWND>(hwnd), index);
  }

  Handle CreatePopupMenu() override { return H(::CreatePopupMenu()); }
  bool AppendMenuW(Handle menu, std::uint32_t flags, std::uintptr_t id, const char16_t* text) override {
    return ::AppendMenuW(As<HMENU>(menu), flags, id, W(text));
  }
  bool GetCursorPos(Point* p) override { return ::GetCursorPos(reinterpret_cast<POINT*>(p)); }
  bool SetForegroundWindow(Handle hwnd) override { return ::SetForegroundWindow(As<HWND>(hwnd)); }
  std::int32_t TrackPopupMenu(Handle menu, std::uint32_t flags, std::int32_t x, std::int32_t y, std::int32_t reserved,
                              Handle hwnd) override {
    return ::TrackPopupMenu(As<HMENU>(menu), flags, x, y, reserved, As<HWND>(hwnd), nullptr);
  }
  bool DestroyMenu(Handle menu) override { return ::DestroyMenu(As<HMENU>(menu)); }
  Handle ShellExecuteW(Handle hwnd, const char16_t* verb, const char16_t* file, std::int32_t show) override {
    // The returned HINSTANCE is a status value, not a module handle; it is handed back as an
    // integer without being checked.
    return H(::ShellExecuteW(As<HWND>(hwnd), W(verb), W(file), nullptr, nullptr, show));
  }

  std::int32_t GetSystemMetrics(std::int32_t index) override { return ::GetSystemMetrics(index); }
  base::Result<Handle> CreateIconFromResourceEx(std::span<const std::uint8_t> bits, bool icon, std::uint32_t version,
                                                std::int32_t cx, std::int32_t cy, std::uint32_t flags) override {
    // The Windows parameter is a non-const PBYTE, hence the const_cast; the span's size is
    // narrowed to DWORD.
    const HICON h = ::CreateIconFromResourceEx(const_cast<PBYTE>(bits.data()), static_cast<DWORD>(bits.size()),
                                               icon ? TRUE : FALSE, version, cx, cy, flags);
    if (h == nullptr) return base::Fail(LastError());
    return H(h);
  }
};

}  // namespace

// A function-local static, built once on the first call with C++'s thread-safe initialization and
// alive until the process exits, so trayWindowProc and every other caller get the same object.
Ops& windowsOps() {
  static WindowsOps ops;
  return ops;
}

}  // namespace tray
