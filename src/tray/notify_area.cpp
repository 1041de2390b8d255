// The Windows tray's life: the hidden window, the notification icon with its tooltip and
// balloon, the message loop and the window procedure, over the operations table.
#include <algorithm>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/unicode.h"
#include "tray/icon.h"
#include "tray/notify_area.h"

namespace tray {
namespace {

constexpr std::uint32_t kNotifyIconDataSize = 976;
constexpr std::uint32_t kWndClassExSize = 80;

// Posts WM_CLOSE to the tray window once ctx is stopped; ends when the tray has ended.
class Watcher {
 public:
  Watcher(const base::StopContext& ctx, Ops& ops, Handle hwnd) {
    ctx.OnStop([done = done_] { done.Stop(); });
    thread_ = std::thread([this, ctx, &ops, hwnd] {
      done_.Wait();
      if (ctx.Stopped()) ops.PostMessageW(hwnd, kWmClose, 0, 0);
    });
  }
  ~Watcher() {
    done_.Stop();
    thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  base::StopContext done_;  // stopped by ctx, or when the tray ends
  std::thread thread_;
};

}  // namespace

void run(const base::StopContext& ctx, Options opts, Ops& ops, std::span<const std::uint8_t> icon) {
  // A stop that came while start-up was still busy (the sign-in check can take seconds)
  // makes no tray: no icon and balloon that show only to vanish.
  if (ctx.Stopped()) return;
  // The calling thread is the tray thread: window, queue and every call below belong to it.
  Tray t(ops, std::move(opts), icon);
  if (auto created = t.create(); !created) {
    t.opts.Logf("tray unavailable: %v; running headless", created.error());
    ctx.Wait();
    return;
  }
  {
    const Watcher watcher(ctx, ops, t.hwnd);
    t.balloon(kNotificationTitle, notificationText(t.opts));
    t.pump();
  }
  t.destroy();
}

base::Status Tray::create() {
  const Handle instance = ops.GetModuleHandleW();
  const Handle cursor = ops.LoadCursorW(0, kIdcArrow);

  WndClassEx wc;
  wc.CbSize = kWndClassExSize;
  wc.LpfnWndProc = ops.WindowProcedure();
  wc.HInstance = instance;
  wc.HCursor = cursor;
  wc.LpszClassName = kClassName;
  if (auto atom = ops.RegisterClassExW(wc); !atom) return base::Fail(base::Errorf("RegisterClassEx: %w", atom.error()));

  auto window = ops.CreateWindowExW(0, kClassName, kWindowName, 0, 0, 0, instance);
  if (!window) return base::Fail(base::Errorf("CreateWindowEx: %w", window.error()));
  hwnd = *window;
  if (auto kept = ops.SetWindowLongPtrW(hwnd, kGwlpUserData, reinterpret_cast<std::intptr_t>(this)); !kept) {
    // A window that cannot find its tray would never end the loop: no tray at all.
    ops.DestroyWindow(hwnd);
    hwnd = 0;
    return base::Fail(base::Errorf("SetWindowLongPtr: %w", kept.error()));
  }

  taskbarMsg = ops.RegisterWindowMessageW(kTaskbarCreated);

  if (auto loaded = loadEmbeddedIcon(ops, icon)) {
    hicon = *loaded;
  } else {
    opts.Logf("tray icon: %v; falling back to the default", loaded.error());
  }

  nid = NotifyIconData{};
  nid.CbSize = kNotifyIconDataSize;
  nid.HWnd = hwnd;
  nid.UID = 1;
  nid.UFlags = kNifMessage | kNifIcon | kNifTip;
  nid.UCallbackMessage = kWmTrayCallback;
  nid.HIcon = hicon;
  copyUTF16(nid.SzTip, tooltipText(opts));

  if (auto added = ops.Shell_NotifyIconW(kNimAdd, nid)) {
    opts.Logf("tray icon added");
  } else {
    opts.Logf("tray icon not added yet (Shell_NotifyIcon(NIM_ADD): %v); waiting for the taskbar", added.error());
  }
  return {};
}

void Tray::destroy() {
  if (hwnd != 0) {
    base::Consume(ops.Shell_NotifyIconW(kNimDelete, nid), "the window goes next, and the taskbar drops its icon with it");
    ops.DestroyWindow(hwnd);
    hwnd = 0;
  }
  if (hicon != 0) {
    ops.DestroyIcon(hicon);
    hicon = 0;
  }
}

void Tray::pump() {
  Msg m;
  while (ops.GetMessageW(&m, 0, 0, 0) > 0) {
    ops.TranslateMessage(m);
    ops.DispatchMessageW(m);
  }
}

void Tray::balloon(std::string_view title, std::string_view text) {
  NotifyIconData info = nid;
  info.UFlags = kNifInfo;
  info.DwInfoFlags = kNiifInfo;
  copyUTF16(info.SzInfoTitle, title);
  copyUTF16(info.SzInfo, text);
  if (auto shown = ops.Shell_NotifyIconW(kNimModify, info); !shown) {
    opts.Logf("tray notification skipped (Shell_NotifyIcon(NIM_MODIFY): %v)", shown.error());
  }
}

std::intptr_t windowProcedure(Ops& ops, Handle hwnd, std::uint32_t message, std::uintptr_t wParam,
                              std::intptr_t lParam) {
  auto* t = reinterpret_cast<Tray*>(ops.GetWindowLongPtrW(hwnd, kGwlpUserData));
  return wndProc(ops, t, hwnd, message, wParam, lParam);
}

std::intptr_t wndProc(Ops& ops, Tray* t, Handle hwnd, std::uint32_t message, std::uintptr_t wParam,
                      std::intptr_t lParam) {
  if (t == nullptr) return ops.DefWindowProcW(hwnd, message, wParam, lParam);
  if (t->taskbarMsg != 0 && message == t->taskbarMsg) {
    if (ops.Shell_NotifyIconW(kNimAdd, t->nid)) t->opts.Logf("tray icon added (taskbar created)");
    return 0;
  }
  switch (message) {
    case kWmTrayCallback:
      switch (static_cast<std::uint32_t>(lParam)) {
        case kWmLButtonUp:
        case kWmLButtonDblClk:
        case kWmRButtonUp:
          t->showMenu();
          break;
        default:
          break;
      }
      return 0;
    case kWmCommand:
      t->command(static_cast<std::uint16_t>(wParam & 0xFFFF));
      return 0;
    case kWmClose:
    case kWmDestroy:
      ops.PostQuitMessage(0);
      return 0;
    case kWmQueryEndSession:
      return 1;
    case kWmEndSession:
      if (wParam != 0) ops.PostQuitMessage(0);
      return 0;
    default:
      return ops.DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

void copyUTF16(std::span<char16_t> field, std::string_view text) {
  if (field.empty() || text.find('\0') != std::string_view::npos) return;
  std::u16string units = base::ToUTF16(text);
  units.push_back(u'\0');
  const bool cut = units.size() > field.size();
  if (cut) {
    std::size_t keep = field.size() - 1;
    // Never leave the first half of a surrogate pair without its second.
    if (keep > 0 && units[keep - 1] >= 0xD800 && units[keep - 1] <= 0xDBFF) --keep;
    units.resize(keep);
    units.push_back(u'\0');
  }
  std::copy(units.begin(), units.end(), field.begin());
  if (cut) field.back() = u'\0';
}

base::Result<Handle> loadEmbeddedIcon(Ops& ops, std::span<const std::uint8_t> data) {
  const std::int32_t cx = ops.GetSystemMetrics(kSmCxSmIcon);
  const std::int32_t cy = ops.GetSystemMetrics(kSmCySmIcon);
  const std::int32_t wanted = cx == 0 ? 16 : cx;
  auto image = chooseIconImage(data, wanted);
  if (!image) return base::Fail(image.error());
  auto icon = ops.CreateIconFromResourceEx(*image, true, kIconFormatVersion, wanted, cy, 0);
  if (!icon) return base::Fail(base::Errorf("CreateIconFromResourceEx: %w", icon.error()));
  return *icon;
}

}  // namespace tray
