// The sign-in check over an operations table: is there a logon task, a per-user Run value
// or the machine's Run value (a per-machine install) that starts this copy, and, for an
// installed copy that nothing would start, the per-user Run value put back. Shared by both builds; the entry points without a table are in autostart.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "autostart/state.h"
#include "autostart/system_ops.h"
#include "base/error.h"
#include "base/log.h"

namespace autostart {

inline constexpr std::string_view kTaskName = "tavro DSC Signer";
inline constexpr std::string_view kInstallFolderName = kTaskName;
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kApprovalKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view kValueName = "tavro-sign";
inline constexpr std::string_view kUninstaller = "unins000.exe";
inline constexpr std::string_view kTaskTool = "schtasks.exe";
inline constexpr std::string_view kTaskToolFallback = "C:\\Windows\\System32\\schtasks.exe";
inline constexpr std::array<std::string_view, 5> kTaskToolArgs = {"/Query", "/TN", kTaskName, "/XML", "ONE"};
inline constexpr std::chrono::milliseconds kTaskToolLimit{5000};

// Looks only. The unknown state when the own path cannot be had.
State Check(SystemOps& ops);
// Looks, repairs where it may, and logs through logf.
State Ensure(SystemOps& ops, const base::Logf& logf);

// The detection for a given own path.
State checkFor(SystemOps& ops, std::string_view exe);

struct TaskQuery {
  std::string Definition;          // the tool's standard output
  bool Present = false;            // the tool ended with status 0
  std::optional<base::Error> Err;  // the tool could not be run
};
TaskQuery queryTask(SystemOps& ops);
// The system directory joined with the tool's name, or the fixed fall-back.
std::string schtasksPath(SystemOps& ops);
// The tool path and its arguments, separated by spaces, each quoted when it holds a space.
std::string taskCommandLine(std::string_view tool);

struct RunValue {
  std::string Text;
  bool Present = false;
  std::optional<base::Error> Err;  // the key could not be opened, or the value is not text
};
// Whose Run value: the user's (HKEY_CURRENT_USER), or the machine's (HKEY_LOCAL_MACHINE,
// read only), which starts the program at every user's sign-in.
enum class Hive { kUser, kMachine };
RunValue runValue(SystemOps& ops, Hive hive = Hive::kUser);
// Whether the startup-apps list (of the same hive) has the Run entry switched off; every
// failure counts as no.
bool runValueDisabled(SystemOps& ops, Hive hive = Hive::kUser);
// At least one byte, and bit 0 of the first one set.
bool startupApprovedDisabled(std::span<const std::uint8_t> approval);

// An install folder by name, or an uninstaller beside the program.
bool looksInstalled(SystemOps& ops, std::string_view exe);
// Sets the Run value to the own path in double quotes (REG_SZ), creating the key if needed.
base::Status writeRunValue(SystemOps& ops, std::string_view exe);

}  // namespace autostart
