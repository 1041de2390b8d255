// The tray's inner workings over its operations table: the record of the one live tray,
// its window procedure, menu and icon loader. Used by Run and by the tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/stop.h"
#include "tray/ops.h"
#include "tray/tray.h"

namespace tray {

inline constexpr char16_t kClassName[] = u"TavroSignTray";
inline constexpr char16_t kWindowName[] = u"TAVRO DSC Signer";
inline constexpr char16_t kTaskbarCreated[] = u"TaskbarCreated";

// Menu command numbers.
inline constexpr std::uint16_t kCmdTitle = 1;
inline constexpr std::uint16_t kCmdPort = 2;
inline constexpr std::uint16_t kCmdAutostart = 3;
inline constexpr std::uint16_t kCmdSites = 4;
inline constexpr std::uint16_t kCmdOpenLog = 5;
inline constexpr std::uint16_t kCmdQuit = 6;

// The one live tray. Every member function runs on the tray thread.
struct tray {
  tray(Ops& ops, Options opts, std::span<const std::uint8_t> icon) : ops(ops), opts(std::move(opts)), icon(icon) {}

  Ops& ops;
  Options opts;
  std::span<const std::uint8_t> icon;  // the ICO file the picture comes from
  Handle hwnd = 0;
  Handle hicon = 0;
  notifyIconData nid;
  std::uint32_t taskbarMsg = 0;

  base::Status create();
  void destroy();
  void pump();
  void balloon(std::string_view title, std::string_view text);
  void showMenu();
  void command(std::uint16_t id);
  void openLog();
};

// The live tray, or null. Written only on the tray thread.
extern tray* activeTray;

// Run over a given table and icon file; Run (tray.h) calls this with the system's.
void run(const base::StopContext& ctx, Options opts, Ops& ops, std::span<const std::uint8_t> icon);

std::intptr_t wndProc(Ops& ops, Handle hwnd, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

// Copies text into a fixed NUL-terminated UTF-16 field: nothing when the text holds a NUL;
// cut to field.size() - 1 units and a NUL when longer (never between the two halves of a
// surrogate pair); otherwise the units and their NUL, the rest of the field untouched.
void copyUTF16(std::span<char16_t> field, std::string_view text);

// Appends one text row; a text that holds a NUL is not appended.
void appendItem(Ops& ops, Handle menu, std::uint32_t flags, std::uint16_t id, std::string_view text);
void appendSeparator(Ops& ops, Handle menu);

// The image of an ICO file whose width is closest to wantedWidth (the first of equally
// close ones), skipping entries whose bytes lie outside the file. Pure: reads only data.
base::Result<std::span<const std::uint8_t>> chooseIconImage(std::span<const std::uint8_t> data,
                                                            std::int32_t wantedWidth);
// An icon handle, made from the image of data closest to the system's small-icon size.
base::Result<Handle> loadEmbeddedIcon(Ops& ops, std::span<const std::uint8_t> data);
// The ICO file carried inside the program.
std::span<const std::uint8_t> embeddedIcon();

}  // namespace tray
