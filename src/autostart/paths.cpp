#include "autostart/paths.h"

#include "autostart/detect.h"
#include "base/unicode.h"

namespace autostart {

namespace {

bool isSep(char c) { return c == '\\'; }

// The length of the drive ("C:") or UNC ("\\host\share") prefix; 0 when there is none.
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    const std::size_t hostEnd = p.find('\\', 3);
    if (hostEnd == std::string_view::npos || hostEnd + 1 >= p.size() || isSep(p[hostEnd + 1])) return 0;
    const std::size_t shareEnd = p.find('\\', hostEnd + 1);
    return shareEnd == std::string_view::npos ? p.size() : shareEnd;
  }
  return 0;
}

// Lexical cleaning of a path with "\" separators: one separator per run, no "." elements,
// ".." takes the element before it away (dropped right after the root, kept at the start of
// a relative path), no trailing separator except at the root; "." for an empty result. A
// bare share root ("\\host\share") is a whole path and stays as it is.
std::string clean(std::string_view path) {
  const std::size_t volLen = volumeLength(path);
  const std::string_view vol = path.substr(0, volLen);
  const std::string_view p = path.substr(volLen);
  if (p.empty() && volLen > 2) return std::string(vol);
  const bool rooted = !p.empty() && isSep(p[0]);
  std::string out;
  std::size_t dotdot = 0;  // where ".." can no longer take an element away
  if (rooted) {
    out.push_back('\\');
    dotdot = 1;
  }
  const std::size_t n = p.size();
  for (std::size_t r = rooted ? 1 : 0; r < n;) {
    if (isSep(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || isSep(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && r + 1 < n && p[r + 1] == '.' && (r + 2 == n || isSep(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !isSep(p[r]); ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out = ".";
  return std::string(vol) + out;
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string withBackslashes(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace

std::string normalisePath(std::string_view p) {
  const std::string_view trimmed = base::TrimSpace(trimQuotes(base::TrimSpace(p)));
  if (trimmed.empty()) return {};
  return clean(withBackslashes(trimmed));
}

bool samePath(std::string_view a, std::string_view b) { return base::EqualFold(normalisePath(a), normalisePath(b)); }

std::string folderOf(std::string_view path) {
  const std::string p = withBackslashes(path);
  const std::size_t volLen = volumeLength(p);
  const std::size_t last = p.find_last_of('\\');
  if (last == std::string::npos || last < volLen) return clean(std::string_view(p).substr(0, volLen));
  return normalisePath(std::string_view(p).substr(0, last + 1));
}

std::string joinPath(std::string_view folder, std::string_view name) {
  return normalisePath(std::string(folder) + "\\" + std::string(name));
}

bool isInstallDir(std::string_view dir) {
  const std::string folder = normalisePath(dir);
  const std::size_t last = folder.find_last_of('\\');
  const std::string_view base = last == std::string::npos ? std::string_view(folder) : std::string_view(folder).substr(last + 1);
  return base::EqualFold(base, kInstallFolderName);
}

}  // namespace autostart
