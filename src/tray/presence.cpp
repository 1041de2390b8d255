/*
 * Builds the tray's tooltip, notification text and context-menu rows from Options, and carries out
 * a chosen menu command through a CommandTarget, so that each platform's tray only draws and
 * dispatches.
 */
#include "tray/presence.h"

#include "base/format.h"

namespace tray {
namespace {

// The most allowed sites listed by name; any others are counted in one row.
constexpr std::size_t kShownSites = 8;

}  // namespace

std::string tooltipText(const Options& opts) {
  return base::Sprintf("TAVRO DSC Signer %s \u2014 listening on 127.0.0.1:%d", opts.Version, opts.Port);
}

std::string notificationText(const Options& opts) {
  return base::Sprintf("Listening on 127.0.0.1:%d. Right-click this icon for options.", opts.Port);
}

std::vector<MenuRow> menuRows(const Options& opts) {
  using Kind = MenuRow::Kind;
  std::vector<MenuRow> rows;
  // Every text row passes through here, so a NUL-bearing text from Options never becomes a row.
  auto add = [&rows](Kind kind, std::uint16_t command, std::string text) {
    if (text.find('\0') != std::string::npos) return;
    rows.push_back({kind, command, std::move(text)});
  };
  auto separator = [&rows] { rows.push_back({Kind::kSeparator, 0, {}}); };

  add(Kind::kLabel, kCmdTitle, base::Sprintf("TAVRO DSC Signer %s", opts.Version));
  add(Kind::kLabel, kCmdPort, base::Sprintf("Listening on 127.0.0.1:%d", opts.Port));
  if (!opts.Autostart.empty()) add(Kind::kLabel, kCmdAutostart, opts.Autostart);
  separator();
  add(Kind::kLabel, kCmdSites, "Will sign only for:");
  for (std::size_t i = 0; i < opts.AllowedSites.size(); ++i) {
    // With ten sites, rows for sites 0 to 7 are added, then at i == 8 one row "    and 2 more" and
    // the loop stops; with exactly eight sites the loop ends before i reaches 8, so no count row
    // appears.
    if (i == kShownSites) {
      add(Kind::kLabel, kCmdSites, base::Sprintf("    and %d more", opts.AllowedSites.size() - kShownSites));
      break;
    }
    add(Kind::kLabel, kCmdSites, "    " + opts.AllowedSites[i]);
  }
  separator();
  add(Kind::kCommand, kCmdOpenLog, "Open log file");
  separator();
  add(Kind::kCommand, kCmdQuit, "Quit TAVRO DSC Signer");
  return rows;
}

void runCommand(std::uint16_t command, const Options& opts, CommandTarget& target) {
  switch (command) {
    case kCmdQuit:
      // The program's quit hook runs first, while the tray is still up; only then is the tray told
      // to end.
      if (opts.Quit) opts.Quit();
      target.endTray();
      break;
    case kCmdOpenLog:
      if (!opts.LogPath.empty()) target.openFile(opts.LogPath);
      break;
    default:
      break;
  }
}

}  // namespace tray
