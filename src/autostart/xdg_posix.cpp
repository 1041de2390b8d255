// Judging the desktop autostart entries of a Linux session against this program's own path.
#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "autostart/xdg.h"
#include "base/file.h"
#include "base/format.h"

namespace autostart {
namespace {

namespace fs = std::filesystem;

// The entry file a package installs, whose presence for another program is worth naming.
constexpr std::string_view kOwnEntryName = "tavro-sign.desktop";
// Desktop files are a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxEntrySize = 1 << 20;

bool isExecutableFile(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  using fs::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

// The file a program word names: an absolute path as it stands, a bare name through PATH
// (empty and relative PATH elements are passed over). Relative paths name nothing.
std::optional<fs::path> resolveProgram(const std::string& word, std::string_view path) {
  if (word.empty()) return std::nullopt;
  if (word.find('/') != std::string::npos) {
    const fs::path p = word;
    if (p.is_absolute() && isExecutableFile(p)) return p;
    return std::nullopt;
  }
  while (true) {
    const auto colon = path.find(':');
    const fs::path dir = path.substr(0, colon);
    if (dir.is_absolute() && isExecutableFile(dir / word)) return dir / word;
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

std::optional<std::string> readEntry(const fs::path& p) {
  auto text = base::ReadFile(p, kMaxEntrySize);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The entry file of each name in the most important folder that has it, in name order.
std::map<std::string, fs::path> effectiveEntries(const std::vector<fs::path>& dirs) {
  std::map<std::string, fs::path> entries;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() == ".desktop") entries.emplace(p.filename().string(), p);
    }
  }
  return entries;
}

}  // namespace

State CheckXdg(const XdgPlaces& places, const fs::path& self) {
  const std::vector<fs::path> dirs = AutostartDirs(places);
  if (dirs.empty()) {
    return State{.Configured = false, .Method = kMethodUnknown, .Disabled = false, .Repaired = false,
                 .Detail = "neither $XDG_CONFIG_HOME nor $HOME names the user's autostart folder"};
  }
  const auto startsThis = [&](const std::string& command) {
    const auto program = resolveProgram(ExecProgram(command), places.Path);
    std::error_code ec;
    return program && fs::equivalent(*program, self, ec) && !ec;
  };
  std::optional<fs::path> switchedOff, otherCopy;
  for (const auto& [name, path] : effectiveEntries(dirs)) {
    const auto text = readEntry(path);
    if (!text) continue;
    const DesktopEntry entry = ParseDesktopEntry(*text);
    if (!entry.HasGroup) continue;
    const bool ours = startsThis(entry.Exec);
    if (entry.Hidden || entry.AutostartOff) {
      if (ours || name == kOwnEntryName) switchedOff = switchedOff.value_or(path);
      continue;
    }
    if (!entry.TryExec.empty() && !resolveProgram(entry.TryExec, places.Path)) continue;
    if (ours) {
      return State{.Configured = true, .Method = kMethodXdgAutostart, .Disabled = false, .Repaired = false,
                   .Detail = base::Sprintf("the desktop autostart entry %s starts it", path.string())};
    }
    if (name == kOwnEntryName) otherCopy = path;
  }
  State st;
  if (switchedOff) {
    st.Detail = base::Sprintf("the desktop autostart entry %s is switched off", switchedOff->string());
  } else if (otherCopy) {
    st.Detail = base::Sprintf("the desktop autostart entry %s starts a different copy of the signer", otherCopy->string());
  } else {
    st.Detail = "nothing on this machine starts the signer at sign-in";
  }
  return st;
}

}  // namespace autostart
