// The Windows tray's context menu, built afresh for every click from the shared rows, and
// its commands.
#include <string>

#include "base/scope_exit.h"
#include "base/unicode.h"
#include "tray/notify_area.h"

namespace tray {

void appendItem(Ops& ops, Handle menu, std::uint32_t flags, std::uint16_t id, std::string_view text) {
  // AppendMenuW gets a NUL-terminated pointer, so any text after an embedded NUL could never reach
  // the menu; the row is dropped rather than shown cut short.
  if (text.find('\0') != std::string_view::npos) return;
  const std::u16string units = base::ToUTF16(text);
  ops.AppendMenuW(menu, flags, static_cast<std::uintptr_t>(id), units.c_str());
}

void appendSeparator(Ops& ops, Handle menu) { ops.AppendMenuW(menu, kMfSeparator, 0, nullptr); }

void Tray::showMenu() {
  const Handle menu = ops.CreatePopupMenu();
  if (menu == 0) return;
  // The menu is destroyed on every way out of here, after TrackPopupMenu has returned; the rows
  // are built afresh on the next click.
  const base::ScopeExit destroyMenu([&] { ops.DestroyMenu(menu); });

  for (const MenuRow& row : menuRows(opts)) {
    switch (row.kind) {
      case MenuRow::Kind::kSeparator:
        appendSeparator(ops, menu);
        break;
      case MenuRow::Kind::kLabel:
        appendItem(ops, menu, kMfGrayed, row.command, row.text);
        break;
      case MenuRow::Kind::kCommand:
        appendItem(ops, menu, kMfString, row.command, row.text);
        break;
    }
  }

  Point p;
  ops.GetCursorPos(&p);
  // Making the tray window foreground before tracking, and posting a null message after, is the
  // usual Win32 pairing that lets a tray menu close when the user clicks elsewhere.
  ops.SetForegroundWindow(hwnd);
  // With no return-command flag, the chosen row reaches hwnd as a WM_COMMAND message, not as this
  // call's result.
  ops.TrackPopupMenu(menu, kTpmRightButton, p.X, p.Y, 0, hwnd);
  ops.PostMessageW(hwnd, kWmNull, 0, 0);
}

void Tray::command(std::uint16_t id) { runCommand(id, opts, *this); }

void Tray::endTray() { ops.PostQuitMessage(0); }

void Tray::openFile(const std::string& path) {
  const std::u16string units = base::ToUTF16(path);
  ops.ShellExecuteW(0, u"open", units.c_str(), kSwShowNormal);
}

}  // namespace tray
