// The Windows tray over its operations table: the record of one live tray (hidden window,
// notification icon, balloon, message loop), its window procedure, menu and icon loader.
// Portable code, so that the tests run it against a fake on both builds.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/stop.h"
#include "tray/ops.h"
#include "tray/presence.h"
#include "tray/tray.h"

namespace tray {

inline constexpr char16_t kClassName[] = u"TavroSignTray";
inline constexpr char16_t kWindowName[] = u"TAVRO DSC Signer";
inline constexpr char16_t kTaskbarCreated[] = u"TaskbarCreated";

// One live tray. Every member function runs on the tray thread. Its window keeps a pointer
// to it (the window's user data), by which the window procedure finds it.
struct Tray final : CommandTarget {
  Tray(Ops& ops, Options opts, std::span<const std::uint8_t> icon) : ops(ops), opts(std::move(opts)), icon(icon) {}

  Ops& ops;
  Options opts;
  std::span<const std::uint8_t> icon;  // the ICO file the picture comes from
  Handle hwnd = 0;
  Handle hicon = 0;
  NotifyIconData nid;
  std::uint32_t taskbarMsg = 0;

  base::Status create();
  void destroy();
  void pump();
  void balloon(std::string_view title, std::string_view text);
  void showMenu();
  void command(std::uint16_t id);

  // CommandTarget: the loop ends; ShellExecuteW "open".
  void endTray() override;
  void openFile(const std::string& path) override;
};

// Run over a given table and icon file; Run (tray.h) calls this with the system's. A
// context that is already stopped makes no tray at all.
void run(const base::StopContext& ctx, Options opts, Ops& ops, std::span<const std::uint8_t> icon);

// What the system calls for every message of the tray window: finds the window's tray and
// hands the message to wndProc.
std::intptr_t windowProcedure(Ops& ops, Handle hwnd, std::uint32_t message, std::uintptr_t wParam,
                              std::intptr_t lParam);
// The messages of the tray t; with no tray (messages that arrive while the window is being
// made) everything goes to DefWindowProcW.
std::intptr_t wndProc(Ops& ops, Tray* t, Handle hwnd, std::uint32_t message, std::uintptr_t wParam,
                      std::intptr_t lParam);

// Copies text into a fixed NUL-terminated UTF-16 field: nothing when the text holds a NUL;
// cut to field.size() - 1 units and a NUL when longer (never between the two halves of a
// surrogate pair); otherwise the units and their NUL, the rest of the field untouched.
void copyUTF16(std::span<char16_t> field, std::string_view text);

// Appends one text row; a text that holds a NUL is not appended.
void appendItem(Ops& ops, Handle menu, std::uint32_t flags, std::uint16_t id, std::string_view text);
void appendSeparator(Ops& ops, Handle menu);

// An icon handle, made from the image of data closest to the system's small-icon size.
base::Result<Handle> loadEmbeddedIcon(Ops& ops, std::span<const std::uint8_t> data);

}  // namespace tray
