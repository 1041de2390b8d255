// The autostart check on Linux: an enabled desktop autostart entry that starts this program.
// Nothing is repaired here: the entry belongs to the package that installed the program
// (/etc/xdg/autostart/tavro-sign.desktop), and the user's own copy in ~/.config/autostart is
// the user's choice.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "autostart/autostart.h"
#include "autostart/xdg.h"

namespace autostart {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

XdgPlaces processPlaces() {
  return XdgPlaces{.ConfigHome = env("XDG_CONFIG_HOME"), .Home = env("HOME"), .ConfigDirs = env("XDG_CONFIG_DIRS"),
                   .Path = env("PATH")};
}

State ownPathUnknown() {
  return State{.Configured = false, .Method = kMethodUnknown, .Disabled = false, .Repaired = false,
               .Detail = "could not determine this program's own path"};
}

}  // namespace

State Check() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ownPathUnknown();
  return CheckXdg(processPlaces(), self);
}

State Ensure(const base::Logf& logf) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    logf("autostart: cannot resolve this program's own path: %v", ec.message());
    return ownPathUnknown();
  }
  const State st = CheckXdg(processPlaces(), self);
  if (st.Configured) {
    logf("autostart: %s (method=%s, disabled=%t)", st.Summary(), st.Method, st.Disabled);
  } else {
    logf("autostart: %s (%s); the desktop autostart entry belongs to the package, so nothing was changed",
         st.Summary(), st.Detail);
  }
  return st;
}

}  // namespace autostart
