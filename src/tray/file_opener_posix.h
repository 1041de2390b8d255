// "Open log file" on Linux: xdg-open started for a file without waiting, at most
// kMaxOpeners at once, each reaped once it has ended (the tray's loop polls their process
// descriptors). What the user opened stays open when the tray ends.
#pragma once

#include <poll.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/child_posix.h"
#include "base/error.h"

namespace tray {

class FileOpeners {
 public:
  // The most openers (xdg-open and what it starts in its place) running at once.
  static constexpr std::size_t kMaxOpeners = 8;

  FileOpeners() = default;
  FileOpeners(const FileOpeners&) = delete;
  FileOpeners& operator=(const FileOpeners&) = delete;
  ~FileOpeners();

  base::Status Open(const std::string& path);
  // Reaps the openers that have ended.
  void Reap();
  // Adds a descriptor to poll for each opener that has one; true when some opener has none
  // (then the loop looks again within a second).
  bool Watch(std::vector<pollfd>& fds) const;

 private:
  std::vector<base::ChildProcess> running_;
};

}  // namespace tray
