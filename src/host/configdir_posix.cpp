#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "host/configdir.h"

namespace host {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

base::Result<std::filesystem::path> ConfigDir() {
  // A relative $XDG_CONFIG_HOME is invalid by the base-directory rules and is passed over.
  std::filesystem::path base = Env("XDG_CONFIG_HOME");
  if (base.empty() || !base.is_absolute()) {
    const std::string home = Env("HOME");
    if (home.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = std::filesystem::path(home) / ".config";
  }
  return base / kProgramName;
}

base::Status CreateConfigDir(const std::filesystem::path& dir) {
  // Every missing component is made with 0700, as the last one is.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Fail(base::Sprintf("mkdir %s: %s", partial.string(), std::strerror(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

}  // namespace host
