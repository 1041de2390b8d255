// Reading desktop autostart entries: the .desktop text and the program word of Exec=.
#include "autostart/xdg.h"

#include <optional>
#include <utility>

namespace autostart {
namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";

// Only space and tab are trimmed; a line's trailing "\r" is removed before this is called.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// The string-value escapes of desktop files: \s \n \t \r \\; any other backslash stays.
std::string unescapeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash as the very last character has nothing to escape and is kept.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[i + 1]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape such as "\x" keeps both characters; in every case the ++i below consumes
      // the escaped character.
      default: out += v[i]; out += v[i + 1]; break;
    }
    ++i;
  }
  return out;
}

// Any other text, such as "True" or "yes", gives nullopt, which the callers replace with their
// defaults.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return std::nullopt;
}

}  // namespace

DesktopEntry ParseDesktopEntry(std::string_view text) {
  // A UTF-8 byte-order mark is skipped; lines end at "\n", and a "\r" before it is dropped.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  DesktopEntry entry;
  bool inGroup = false;
  bool seenExec = false, seenTryExec = false, seenHidden = false, seenAutostart = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Keys count only inside a [Desktop Entry] group; any other group header ends it, and a
      // repeated [Desktop Entry] header starts it again.
      inGroup = line == kGroup;
      entry.HasGroup = entry.HasGroup || inGroup;
      continue;
    }
    const auto eq = line.find('=');
    if (!inGroup || eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    // once is true only the first time a key is seen, so the first of duplicate keys wins: Exec=a
    // followed by Exec=b keeps a.
    const auto once = [](bool& seen) { return !std::exchange(seen, true); };
    if (key == "Exec") {
      if (once(seenExec)) entry.Exec = unescapeValue(value);
    } else if (key == "TryExec") {
      if (once(seenTryExec)) entry.TryExec = unescapeValue(value);
    } else if (key == "Hidden") {
      // An unreadable Hidden counts as false and an unreadable X-GNOME-Autostart-enabled as
      // enabled, so neither one switches the entry off.
      if (once(seenHidden)) entry.Hidden = parseBool(value).value_or(false);
    } else if (key == "X-GNOME-Autostart-enabled") {
      if (once(seenAutostart)) entry.AutostartOff = !parseBool(value).value_or(true);
    }
  }
  return entry;
}

std::string ExecProgram(std::string_view exec) {
  // Only the first word of Exec is read: for the Exec value "/opt/my app/run" %u, with the program
  // path in quotes, it gives /opt/my app/run, and the arguments after it are ignored.
  std::size_t i = exec.find_first_not_of(" \t");
  if (i == std::string_view::npos) return {};
  std::string word;
  const bool quoted = exec[i] == '"';
  if (quoted) ++i;
  for (; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted && c == '"') return word;
    if (!quoted && (c == ' ' || c == '\t')) break;
    const char next = i + 1 < exec.size() ? exec[i + 1] : '\0';
    // Inside quotes a backslash escapes a double quote, a backtick, a dollar sign or a backslash;
    // any other backslash stays as written.
    if (quoted && c == '\\' && (next == '"' || next == '`' || next == '$' || next == '\\')) {
      word += next;
      ++i;
    } else if (c == '%' && next == '%') {
      word += '%';
      ++i;
    } else {
      word += c;
    }
  }
  return quoted ? std::string() : word;  // a quote left open
}

std::vector<std::filesystem::path> AutostartDirs(const XdgPlaces& places) {
  namespace fs = std::filesystem;
  std::vector<fs::path> dirs;
  fs::path user = places.ConfigHome;
  // A relative or empty ConfigHome falls back to Home/.config; when Home is not absolute either,
  // the result is empty, without even the system directories.
  if (!user.is_absolute()) {
    const fs::path home = places.Home;
    if (!home.is_absolute()) return dirs;
    user = home / ".config";
  }
  dirs.push_back(user / "autostart");
  // ConfigDirs is split at colons, and an empty one means /etc/xdg; items that are not absolute
  // are skipped, so "/a::b:/c" adds /a/autostart and /c/autostart after the user's directory.
  std::string_view rest = places.ConfigDirs.empty() ? std::string_view("/etc/xdg") : std::string_view(places.ConfigDirs);
  while (true) {
    const auto colon = rest.find(':');
    const fs::path dir = rest.substr(0, colon);
    if (dir.is_absolute()) dirs.push_back(dir / "autostart");
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

}  // namespace autostart
