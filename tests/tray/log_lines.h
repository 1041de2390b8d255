// The tray's log lines, collected for a test: a log function that keeps every line, safe to
// call from the tray thread while the test reads.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace tray {

class LogLines {
 public:
  base::Logf logf() {
    return base::Logf([this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Waits up to five seconds for a line equal to `line`.
  bool waitFor(const std::string& line) const {
    for (int i = 0; i < 5000; ++i) {
      const auto now = lines();
      if (std::ranges::find(now, line) != now.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tray
