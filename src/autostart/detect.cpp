/*
 * Works out, through a SystemOps seam, what starts this copy at sign-in: a logon task queried with
 * the task tool, then the per-user Run value, then the machine-wide Run value, each matched
 * against the program's own path. Ensure adds a repair: when nothing matches and the copy looks
 * installed, it writes the per-user Run value and checks again. Every registry key opened here is
 * closed by a ScopeExit.
 */
#include "autostart/detect.h"

#include <utility>

#include "autostart/paths.h"
#include "autostart/task_xml.h"
#include "base/format.h"
#include "base/scope_exit.h"

namespace autostart {

namespace {

constexpr std::string_view kDetailNoOwnPath = "could not determine this program's own path";
constexpr std::string_view kDetailTaskDisabled = "the logon task exists but is disabled in Task Scheduler";
constexpr std::string_view kDetailTask = "a logon task starts it, and starts it again if it stops";
constexpr std::string_view kDetailRunKey = "a sign-in entry starts it";
constexpr std::string_view kDetailMachineRunKey = "a sign-in entry for every user of this machine starts it";
constexpr std::string_view kDetailOtherCopy = "the sign-in entry points at a different copy of the signer";
constexpr std::string_view kDetailNothing = "nothing on this machine starts the signer at sign-in";
constexpr std::string_view kDetailPutBack =
    "it was missing and has been put back; a restart will start the signer again";
constexpr std::string_view kDetailNotSurvived =
    "the repair was written but did not survive; something on this machine is removing it";
constexpr std::string_view kDetailRepairFailed = "nothing starts it at sign-in, and it could not repair that itself";
constexpr std::string_view kDetailNotInstalled =
    "nothing starts it at sign-in; this copy is not an installed one, so it was left alone";


base::Result<SystemOps::Key> openForRead(SystemOps& ops, Hive hive, std::string_view path) {
  return hive == Hive::kMachine ? ops.OpenMachineKeyForRead(std::string(path)) : ops.OpenKeyForRead(std::string(path));
}

State unknownState() {
  return State{.Configured = false, .Method = kMethodUnknown, .Disabled = false, .Repaired = false,
               .Detail = std::string(kDetailNoOwnPath)};
}

}  // namespace

// Builds the tool's full path in the system directory; if that directory is unknown or empty, the
// fallback name is used instead.
std::string schtasksPath(SystemOps& ops) {
  const auto dir = ops.SystemDirectory();
  if (!dir || dir->empty()) return std::string(kTaskToolFallback);
  return joinPath(*dir, kTaskTool);
}

// Quotes only the parts that contain a space. For example, C:\My Tools\t.exe becomes "C:\My
// Tools\t.exe", while an argument without spaces stays bare.
std::string taskCommandLine(std::string_view tool) {
  auto quoted = [](std::string_view part) {
    return part.find(' ') == std::string_view::npos ? std::string(part) : "\"" + std::string(part) + "\"";
  };
  std::string line = quoted(tool);
  for (std::string_view arg : kTaskToolArgs) line += " " + quoted(arg);
  return line;
}

// Has three outcomes: Err is set when the tool could not be run at all; a nonzero exit or a
// timeout gives an empty, not-present query; otherwise the tool's output becomes the definition.
TaskQuery queryTask(SystemOps& ops) {
  const std::string tool = schtasksPath(ops);
  auto ran = ops.RunHidden(tool, taskCommandLine(tool), kTaskToolLimit);
  if (!ran) return TaskQuery{.Definition = {}, .Present = false, .Err = std::move(ran.error())};
  if (ran->ExitCode != 0 || ran->TimedOut) return TaskQuery{};
  return TaskQuery{.Definition = std::move(ran->Output), .Present = true, .Err = std::nullopt};
}

// Keeps absent and failed apart: a failure to open the key or read the value sets Err, while a
// missing value gives the default, not present and with no error.
RunValue runValue(SystemOps& ops, Hive hive) {
  auto key = openForRead(ops, hive, kRunKey);
  if (!key) return RunValue{.Text = {}, .Present = false, .Err = base::Errorf("open Run key: %w", key.error())};
  const base::ScopeExit closeKey([&] { ops.CloseKey(*key); });
  auto value = ops.ReadText(*key, std::string(kValueName));
  if (!value) return RunValue{.Text = {}, .Present = false, .Err = base::Errorf("read Run value: %w", value.error())};
  if (!value->has_value()) return RunValue{};
  return RunValue{.Text = std::move(**value), .Present = true, .Err = std::nullopt};
}

// Tests only the low bit of the first byte: a first byte of 0x03 reads as disabled, while 0x02 or
// an empty record reads as enabled.
bool startupApprovedDisabled(std::span<const std::uint8_t> approval) {
  return !approval.empty() && (approval[0] & 0x01) != 0;
}

// Any failure to open or read the approval record counts as not disabled.
bool runValueDisabled(SystemOps& ops, Hive hive) {
  auto key = openForRead(ops, hive, kApprovalKey);
  if (!key) return false;
  const base::ScopeExit closeKey([&] { ops.CloseKey(*key); });
  auto value = ops.ReadBinary(*key, std::string(kValueName));
  return value && value->has_value() && startupApprovedDisabled(**value);
}

// Checks the task, then the per-user Run value, then the machine Run value, and the first match
// wins. A disabled task is reported before its command is compared, and a task whose command comes
// out empty counts as this copy.
State checkFor(SystemOps& ops, std::string_view exe) {
  // A task query that could not run at all counts as no task, silently.
  const TaskQuery task = queryTask(ops);
  if (!task.Err && task.Present) {
    if (taskDisabled(task.Definition)) {
      return State{.Configured = true, .Method = kMethodTask, .Disabled = true, .Repaired = false,
                   .Detail = std::string(kDetailTaskDisabled)};
    }
    const std::string command = commandFromTaskXML(task.Definition);
    if (command.empty() || samePath(command, exe)) {
      return State{.Configured = true, .Method = kMethodTask, .Disabled = false, .Repaired = false,
                   .Detail = std::string(kDetailTask)};
    }
  }
  // A Run value that cannot be read counts as absent.
  const RunValue run = runValue(ops);
  if (!run.Err && run.Present && samePath(run.Text, exe)) {
    return State{.Configured = true, .Method = kMethodRunKey, .Disabled = runValueDisabled(ops), .Repaired = false,
                 .Detail = std::string(kDetailRunKey)};
  }
  // The machine's Run value, written by a per-machine install, starts this copy for every
  // user: configured, and nothing to repair (a per-user entry would start a second copy).
  const RunValue machine = runValue(ops, Hive::kMachine);
  if (!machine.Err && machine.Present && samePath(machine.Text, exe)) {
    return State{.Configured = true, .Method = kMethodMachineRunKey, .Disabled = runValueDisabled(ops, Hive::kMachine),
                 .Repaired = false, .Detail = std::string(kDetailMachineRunKey)};
  }
  // A Run value in either hive that names another path is reported as another copy; a task that
  // points elsewhere does not count here.
  const bool otherCopy = (!run.Err && run.Present) || (!machine.Err && machine.Present);
  return State{.Configured = false, .Method = {}, .Disabled = false, .Repaired = false,
               .Detail = std::string(otherCopy ? kDetailOtherCopy : kDetailNothing)};
}

// A copy counts as installed when its folder is a recognised install directory or holds the
// uninstaller next to the program.
bool looksInstalled(SystemOps& ops, std::string_view exe) {
  const std::string folder = folderOf(exe);
  return isInstallDir(folder) || ops.Exists(joinPath(folder, kUninstaller));
}

// Stores the path in double quotes whether or not it contains spaces. For example, C:\x y\s.exe is
// stored as "C:\x y\s.exe".
base::Status writeRunValue(SystemOps& ops, std::string_view exe) {
  auto key = ops.CreateKeyForWrite(std::string(kRunKey));
  if (!key) return base::Fail(base::Errorf("open Run key for writing: %w", key.error()));
  const base::ScopeExit closeKey([&] { ops.CloseKey(*key); });
  if (auto set = ops.WriteText(*key, std::string(kValueName), "\"" + std::string(exe) + "\""); !set) {
    return base::Fail(base::Errorf("write Run value: %w", set.error()));
  }
  return {};
}

State Check(SystemOps& ops) {
  const auto exe = ops.OwnPath();
  if (!exe) return unknownState();
  return checkFor(ops, *exe);
}

State Ensure(SystemOps& ops, const base::Logf& logf) {
  const auto exe = ops.OwnPath();
  if (!exe) {
    logf("autostart: cannot resolve this program's own path: %v", exe.error());
    return unknownState();
  }
  State st = checkFor(ops, *exe);
  if (st.Configured) {
    logf("autostart: %s (method=%s, disabled=%t)", st.Summary(), st.Method, st.Disabled);
    return st;
  }
  // A copy that does not look installed is never registered; only its detail is changed.
  if (!looksInstalled(ops, *exe)) {
    st.Detail = kDetailNotInstalled;
    logf("autostart: nothing configured, and %s is not an installed copy; changing nothing", *exe);
    return st;
  }
  if (auto written = writeRunValue(ops, *exe); !written) {
    st.Detail = kDetailRepairFailed;
    logf("autostart: nothing configured and the repair failed: %v", written.error());
    return st;
  }
  logf("autostart: nothing would have started the signer at the next sign-in; wrote the Run entry for %s", *exe);
  // Checks again rather than trusting the write: Repaired is set either way, and Configured shows
  // whether the written value was read back as this copy.
  State again = checkFor(ops, *exe);
  again.Repaired = true;
  if (again.Configured) {
    again.Detail = kDetailPutBack;
    return again;
  }
  again.Detail = kDetailNotSurvived;
  logf("autostart: the Run entry did not survive being written; something is removing it");
  return again;
}

}  // namespace autostart
