#include "tray/file_opener_posix.h"

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/format.h"

namespace tray {
namespace {

// What of the agent's environment xdg-open gets beyond what any desktop program does
// (base::kDesktopVariables): how it tells which desktop it is on, and its last resort.
constexpr std::string_view kOpenerVariables[] = {
    "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
    "BROWSER",
};

}  // namespace

FileOpeners::~FileOpeners() {
  Reap();
  for (base::ChildProcess& c : running_) c.Release();
}

base::Status FileOpeners::Open(const std::string& path) {
  Reap();
  if (running_.size() >= kMaxOpeners) {
    return base::Fail(base::Errorf("%d openers started before are still running", running_.size()));
  }
  // An absolute path, so that no name can read as one of xdg-open's options.
  std::error_code ec;
  const std::string file = std::filesystem::absolute(path, ec).string();
  if (ec) return base::Fail(base::Errorf("%s: %s", path, ec.message()));
  // Standard streams on /dev/null, and a session of its own: a Ctrl+C in the agent's
  // terminal is not for it.
  auto opener = base::StartChild({.program = "xdg-open",
                                  .args = {file},
                                  .environment = {base::kDesktopVariables, kOpenerVariables},
                                  .ownSession = true});
  if (!opener) return base::Fail(base::Errorf("start xdg-open: %w", opener.error()));
  running_.push_back(std::move(*opener));
  return {};
}

void FileOpeners::Reap() {
  std::erase_if(running_, [](base::ChildProcess& c) {
    const auto ended = c.WaitFor(std::chrono::milliseconds::zero());
    return !ended || *ended;  // reaped, or (an error) no longer ours to wait for
  });
}

bool FileOpeners::Watch(std::vector<pollfd>& fds) const {
  bool unwatched = false;
  for (const base::ChildProcess& c : running_) {
    if (c.ExitFd() >= 0) {
      fds.push_back({c.ExitFd(), POLLIN, 0});
    } else {
      unwatched = true;
    }
  }
  return unwatched;
}

}  // namespace tray
