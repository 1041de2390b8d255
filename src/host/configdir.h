// The per-user configuration directory "tavro-sign": under %AppData% on Windows, under
// $XDG_CONFIG_HOME (else $HOME/.config) elsewhere; and its creation, owner only.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace host {

inline constexpr const char* kProgramName = "tavro-sign";

// The directory path; an error when the platform's base directory is not defined.
base::Result<std::filesystem::path> ConfigDir();

// Creates the directory and any missing parents with permission 0700 (on Windows: just
// creates them). An existing directory is accepted.
base::Status CreateConfigDir(const std::filesystem::path& dir);

}  // namespace host
