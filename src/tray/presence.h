// What the tray shows and does, the same on every platform: the tooltip and the start
// notification's texts, the menu's rows, and what a chosen row does. The Windows
// notification area and the Linux status icon both draw from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tray/tray.h"

namespace tray {

inline constexpr std::string_view kNotificationTitle = "TAVRO DSC Signer is running";

// "TAVRO DSC Signer <version> — listening on 127.0.0.1:<port>"
std::string tooltipText(const Options& opts);
// "Listening on 127.0.0.1:<port>. Right-click this icon for options."
std::string notificationText(const Options& opts);

// Menu command numbers. Only kCmdOpenLog and kCmdQuit can be chosen.
inline constexpr std::uint16_t kCmdTitle = 1;
inline constexpr std::uint16_t kCmdPort = 2;
inline constexpr std::uint16_t kCmdAutostart = 3;
inline constexpr std::uint16_t kCmdSites = 4;
inline constexpr std::uint16_t kCmdOpenLog = 5;
inline constexpr std::uint16_t kCmdQuit = 6;

struct MenuRow {
  enum class Kind {
    kLabel,      // shown greyed; cannot be chosen
    kCommand,    // can be chosen
    kSeparator,  // no text, command 0
  };
  Kind kind;
  std::uint16_t command;
  std::string text;

  bool operator==(const MenuRow&) const = default;
};

// Top to bottom: the title, the port, the autostart line (when there is one), a separator,
// "Will sign only for:" with the first eight sites and, past eight, a row counting the
// rest, a separator, "Open log file", a separator, "Quit TAVRO DSC Signer". A row whose
// text holds a NUL character is left out.
std::vector<MenuRow> menuRows(const Options& opts);

// How a platform's tray carries out a command.
class CommandTarget {
 public:
  // Ends the tray: its loop returns and Run with it.
  virtual void endTray() = 0;
  // Opens the file with the desktop's program for it.
  virtual void openFile(const std::string& path) = 0;

 protected:
  ~CommandTarget() = default;
};

// Quit: opts.Quit (when given), then the tray ends. Open log file: the log file is opened,
// nothing when there is no path. Any other number: nothing.
void runCommand(std::uint16_t command, const Options& opts, CommandTarget& target);

}  // namespace tray
