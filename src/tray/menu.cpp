// The tray's context menu, built afresh for every click, and its two commands.
#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "tray/internal.h"

namespace tray {
namespace {

// With more allowed sites than this, only the first eight are listed, then a summary row: 11 sites
// give eight rows and "and 3 more".
constexpr std::size_t kShownSites = 8;

// Destroys the menu on every way out of showMenu.
class MenuOwner {
 public:
  // DestroyMenu runs whenever showMenu returns, on every path after the menu exists.
  MenuOwner(Ops& ops, Handle menu) : ops_(ops), menu_(menu) {}
  ~MenuOwner() { ops_.DestroyMenu(menu_); }
  MenuOwner(const MenuOwner&) = delete;
  MenuOwner& operator=(const MenuOwner&) = delete;

 private:
  Ops& ops_;
  Handle menu_;
};

}  // namespace

void appendItem(Ops& ops, Handle menu, std::uint32_t flags, std::uint16_t id, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return;
  const std::u16string units = base::ToUTF16(text);
  // The id goes in the pointer-sized item parameter, as AppendMenuW takes it.
  ops.AppendMenuW(menu, flags, static_cast<std::uintptr_t>(id), units.c_str());
}

void appendSeparator(Ops& ops, Handle menu) { ops.AppendMenuW(menu, kMfSeparator, 0, nullptr); }

void tray::showMenu() {
  const Handle menu = ops.CreatePopupMenu();
  if (menu == 0) return;
  const MenuOwner owner(ops, menu);

  // Every informational row is grayed, so only Open log file and Quit can be picked. Several rows
  // share kCmdSites, and command ignores that id.
  appendItem(ops, menu, kMfGrayed, kCmdTitle, base::Sprintf("TAVRO DSC Signer %s", opts.Version));
  appendItem(ops, menu, kMfGrayed, kCmdPort, base::Sprintf("Listening on 127.0.0.1:%d", opts.Port));
  if (!opts.Autostart.empty()) appendItem(ops, menu, kMfGrayed, kCmdAutostart, opts.Autostart);
  appendSeparator(ops, menu);
  appendItem(ops, menu, kMfGrayed, kCmdSites, "Will sign only for:");
  for (std::size_t i = 0; i < opts.AllowedSites.size(); ++i) {
    if (i == kShownSites) {
      appendItem(ops, menu, kMfGrayed, kCmdSites,
                 base::Sprintf("    and %d more", opts.AllowedSites.size() - kShownSites));
      break;
    }
    appendItem(ops, menu, kMfGrayed, kCmdSites, "    " + opts.AllowedSites[i]);
  }
  appendSeparator(ops, menu);
  appendItem(ops, menu, kMfString, kCmdOpenLog, "Open log file");
  appendSeparator(ops, menu);
  appendItem(ops, menu, kMfString, kCmdQuit, "Quit TAVRO DSC Signer");

  point p;
  ops.GetCursorPos(&p);
  // The tray window must be in the foreground for the menu to close when the user clicks
  // elsewhere. The posted null message afterwards lets it close cleanly.
  ops.SetForegroundWindow(hwnd);
  ops.TrackPopupMenu(menu, kTpmRightButton, p.X, p.Y, 0, hwnd);
  ops.PostMessageW(hwnd, kWmNull, 0, 0);
}

void tray::command(std::uint16_t id) {
  switch (id) {
    case kCmdQuit:
      // The Quit callback, if set, runs before the loop is told to end. PostQuitMessage makes
      // pump's GetMessageW return 0.
      if (opts.Quit) opts.Quit();
      ops.PostQuitMessage(0);
      break;
    case kCmdOpenLog:
      openLog();
      break;
    default:
      break;
  }
}

void tray::openLog() {
  // With no log path set, the command does nothing.
  if (opts.LogPath.empty()) return;
  const std::u16string path = base::ToUTF16(opts.LogPath);
  ops.ShellExecuteW(0, u"open", path.c_str(), kSwShowNormal);
}

}  // namespace tray
