// The notification-area presence of the running agent. Run occupies the calling thread
// until the stop context is stopped; where no tray can be made it simply waits (headless).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/stop.h"

namespace tray {

struct Options {
  std::string Version;
  int Port = 0;
  std::string LogPath;                    // empty: none
  std::vector<std::string> AllowedSites;  // display order
  std::string Autostart;                  // the autostart summary line; empty: no such row
  std::function<void()> Quit;             // asks the whole agent to stop; may be empty
  base::Logf Logf;                        // may be empty: then nothing is logged
};

// Returns when ctx is stopped or the tray has ended by itself. Reports no error.
void Run(const base::StopContext& ctx, Options opts);

}  // namespace tray
