// Desktop autostart entries (freedesktop.org .desktop files in the autostart folders): reading
// an entry's text, and on Linux judging whether an enabled entry starts this program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/state.h"

namespace autostart {

// What the autostart judgement reads from one .desktop file's [Desktop Entry] group.
struct DesktopEntry {
  bool HasGroup = false;       // the file has a [Desktop Entry] group
  std::string Exec;            // Exec=, string escapes undone (quoting still in place)
  std::string TryExec;         // TryExec=, string escapes undone
  bool Hidden = false;         // Hidden=true: the entry counts as deleted
  bool AutostartOff = false;   // X-GNOME-Autostart-enabled=false
};

// Reads a .desktop file's text. Never fails: lines it cannot read are passed over, and a
// key given twice keeps its first value. Booleans are "true"/"1" and "false"/"0", as the
// desktops' own reader takes them.
DesktopEntry ParseDesktopEntry(std::string_view text);

// The program word of an Exec= value: its first argument with the quoting undone ("..."
// with \" \` \$ \\ inside) and %% as %. Empty when there is none or a quote is left open.
std::string ExecProgram(std::string_view exec);

// The environment the lookup depends on, passed in so that tests need not change the process's.
struct XdgPlaces {
  std::string ConfigHome;  // $XDG_CONFIG_HOME
  std::string Home;        // $HOME
  std::string ConfigDirs;  // $XDG_CONFIG_DIRS
  std::string Path;        // $PATH
};

// The autostart folders, most important first: the user's ($XDG_CONFIG_HOME, else
// $HOME/.config), then each of $XDG_CONFIG_DIRS (else /etc/xdg), each joined with
// "autostart". Relative entries are passed over. Empty when the user's folder cannot be
// found (neither variable holds an absolute path).
std::vector<std::filesystem::path> AutostartDirs(const XdgPlaces& places);

// Whether an enabled autostart entry starts the program at self (Linux). An entry starts
// this program when the first word of its Exec= names the same file as self: an absolute
// path as it stands, a bare name looked up in places.Path like a shell does; links are
// followed on both sides. An entry whose TryExec= program is missing is passed over, as the
// desktop passes it over. A file in a more important folder replaces the one of the same
// name in a later folder; Hidden=true or X-GNOME-Autostart-enabled=false switch it off.
// OnlyShowIn=/NotShowIn= are not looked at (they depend on the desktop that signs in).
// A switched-off entry reports "not configured" with a detail that says so: the record's
// Disabled texts name Windows tools.
State CheckXdg(const XdgPlaces& places, const std::filesystem::path& self);

}  // namespace autostart
