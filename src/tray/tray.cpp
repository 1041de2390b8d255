// The tray's life: the hidden window, the notification icon with its tooltip and balloon,
// the message loop and the window procedure, over the operations table.
#include <algorithm>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/unicode.h"
#include "tray/internal.h"

namespace tray {

// Set only while run() is running, through ActiveTray. wndProc takes no tray argument and reads
// this instead.
tray* activeTray = nullptr;

namespace {

constexpr std::uint32_t kNotifyIconDataSize = 976;
constexpr std::uint32_t kWndClassExSize = 80;

// Sets activeTray for its lifetime.
class ActiveTray {
 public:
  explicit ActiveTray(tray& t) { activeTray = &t; }
  ~ActiveTray() { activeTray = nullptr; }
  ActiveTray(const ActiveTray&) = delete;
  ActiveTray& operator=(const ActiveTray&) = delete;
};

// Posts WM_CLOSE to the tray window once ctx is stopped; ends when the tray has ended.
class Watcher {
 public:
  // done_ is stopped either by ctx (through OnStop) or by the destructor. The thread posts
  // WM_CLOSE only when ctx was the cause, so a normal end of the tray posts nothing.
  Watcher(const base::StopContext& ctx, Ops& ops, Handle hwnd) {
    ctx.OnStop([done = done_] { done.Stop(); });
    thread_ = std::thread([this, ctx, &ops, hwnd] {
      done_.Wait();
      if (ctx.Stopped()) ops.PostMessageW(hwnd, kWmClose, 0, 0);
    });
  }
  // Stopping before join wakes the thread even when ctx was never stopped.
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
  // The calling thread is the tray thread: window, queue and every call below belong to it.
  tray t(ops, std::move(opts), icon);
  const ActiveTray active(t);
  // If create fails, the agent stays headless, blocking until ctx is stopped.
  if (auto created = t.create(); !created) {
    t.opts.logf("tray unavailable: %v; running headless", created.error());
    ctx.Wait();
    return;
  }
  {
    // Scoped so its thread is joined before destroy() removes the window it may post to.
    const Watcher watcher(ctx, ops, t.hwnd);
    t.balloon("TAVRO DSC Signer is running",
              base::Sprintf("Listening on 127.0.0.1:%d. Right-click this icon for options.", t.opts.Port));
    // Returns when GetMessageW gives 0 on WM_QUIT, or fails.
    t.pump();
  }
  t.destroy();
}

base::Status tray::create() {
  const Handle instance = ops.GetModuleHandleW();
  const Handle cursor = ops.LoadCursorW(0, kIdcArrow);

  wndClassEx wc;
  wc.CbSize = kWndClassExSize;
  wc.LpfnWndProc = ops.WindowProcedure();
  wc.HInstance = instance;
  wc.HCursor = cursor;
  wc.LpszClassName = kClassName;
  if (auto atom = ops.RegisterClassExW(wc); !atom) return base::Fail(base::Errorf("RegisterClassEx: %w", atom.error()));

  auto window = ops.CreateWindowExW(0, kClassName, kWindowName, 0, 0, 0, instance);
  if (!window) return base::Fail(base::Errorf("CreateWindowEx: %w", window.error()));
  hwnd = *window;

  // Windows broadcasts this message when the taskbar is created again, and wndProc re-adds the
  // icon on it.
  taskbarMsg = ops.RegisterWindowMessageW(kTaskbarCreated);

  // On failure hicon stays 0, and the notification icon is added without a picture of its own.
  if (auto loaded = loadEmbeddedIcon(ops, icon)) {
    hicon = *loaded;
  } else {
    opts.logf("tray icon: %v; falling back to the default", loaded.error());
  }

  // Reset, then kept in the tray for later modify, delete and re-add calls.
  nid = notifyIconData{};
  nid.CbSize = kNotifyIconDataSize;
  nid.HWnd = hwnd;
  // hwnd together with UID 1 names this icon in every later Shell_NotifyIconW call.
  nid.UID = 1;
  nid.UFlags = kNifMessage | kNifIcon | kNifTip;
  nid.UCallbackMessage = kWmTrayCallback;
  nid.HIcon = hicon;
  copyUTF16(nid.SzTip, base::Sprintf("TAVRO DSC Signer %s \u2014 listening on 127.0.0.1:%d", opts.Version, opts.Port));

  // A failed add is not fatal: the taskbar may not exist yet, and the TaskbarCreated handler adds
  // the icon later.
  if (auto added = ops.Shell_NotifyIconW(kNimAdd, nid)) {
    opts.logf("tray icon added");
  } else {
    opts.logf("tray icon not added yet (Shell_NotifyIcon(NIM_ADD): %v); waiting for the taskbar", added.error());
  }
  return {};
}

// Zeroing the handles makes a second call do nothing.
void tray::destroy() {
  if (hwnd != 0) {
    (void)ops.Shell_NotifyIconW(kNimDelete, nid);
    ops.DestroyWindow(hwnd);
    hwnd = 0;
  }
  if (hicon != 0) {
    ops.DestroyIcon(hicon);
    hicon = 0;
  }
}

void tray::pump() {
  msg m;
  while (ops.GetMessageW(&m, 0, 0, 0) > 0) {
    ops.TranslateMessage(m);
    ops.DispatchMessageW(m);
  }
}

void tray::balloon(std::string_view title, std::string_view text) {
  // Works on a copy so kNifInfo and the balloon texts never stay in nid, which is sent again on
  // TaskbarCreated.
  notifyIconData info = nid;
  info.UFlags = kNifInfo;
  info.DwInfoFlags = kNiifInfo;
  copyUTF16(info.SzInfoTitle, title);
  copyUTF16(info.SzInfo, text);
  (void)ops.Shell_NotifyIconW(kNimModify, info);
}

std::intptr_t wndProc(Ops& ops, Handle hwnd, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  tray* t = activeTray;
  if (t == nullptr) return ops.DefWindowProcW(hwnd, message, wParam, lParam);
  // RegisterWindowMessageW gives 0 on failure; the nonzero check keeps message 0 from being taken
  // as TaskbarCreated.
  if (t->taskbarMsg != 0 && message == t->taskbarMsg) {
    if (ops.Shell_NotifyIconW(kNimAdd, t->nid)) t->opts.logf("tray icon added (taskbar created)");
    return 0;
  }
  switch (message) {
    case kWmTrayCallback:
      // With this callback style, lParam carries the mouse message.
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
      // The low word of wParam is the menu command id.
      t->command(static_cast<std::uint16_t>(wParam & 0xFFFF));
      return 0;
    case kWmClose:
    case kWmDestroy:
      // Both close and destroy post WM_QUIT, which ends pump().
      ops.PostQuitMessage(0);
      return 0;
    case kWmQueryEndSession:
      return 1;
    case kWmEndSession:
      // A nonzero wParam means the session really ends.
      if (wParam != 0) ops.PostQuitMessage(0);
      return 0;
    default:
      return ops.DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// Leaves the field as it is when the field is empty or the text has a NUL. For a 4-unit field,
// "abcdef" becomes "abc" plus NUL. If 'c' were the first half of a surrogate pair, only "ab" plus
// NUL would be kept.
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
  // After a surrogate is dropped, units is shorter than the field, so the last slot would keep old
  // content without this.
  if (cut) field.back() = u'\0';
}

}  // namespace tray
