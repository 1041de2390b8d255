// The program's constants and command-line options.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/flags.h"
#include "build_config.h"

namespace app {

inline constexpr std::string_view kProgramName = "tavro-sign";
inline constexpr std::string_view kVersion = TAVRO_VERSION;
inline constexpr std::string_view kLogFileName = "tavro-sign.log";
// The log file before the last one: the log file is renamed to it (replacing it) when it
// reaches kLogFileBound bytes, and a new log file begins.
inline constexpr std::string_view kPreviousLogFileName = "tavro-sign.old.log";
inline constexpr std::uint64_t kLogFileBound = std::uint64_t{1} << 20;
inline constexpr std::string_view kPasswordVariable = "TAVRO_SIGN_P12_PASSWORD";
inline constexpr std::chrono::seconds kHeaderReadLimit{5};
inline constexpr std::chrono::seconds kShutdownLimit{3};
// What the end of the process may take beyond kShutdownLimit: the last log lines, the exit.
inline constexpr std::chrono::milliseconds kExitMargin{400};

struct Options {
  std::string Pkcs12;
  std::string Pkcs12Password;
  std::string Roots;
  bool Strict = false;
  bool AllowHttpLocalhost = false;
  bool Version = false;
  bool AutostartStatus = false;
  bool NoAutostartRepair = false;
  StringList AllowOrigin;
  std::string Pkcs11Module;  // registered on Linux only
};

// Registers every option of the program with its help text; the targets are fields of opts.
void registerOptions(FlagSet& flags, Options& opts);
// The options of this platform only (options_posix.cpp, options_windows.cpp).
void registerPlatformOptions(FlagSet& flags, Options& opts);

}  // namespace app
