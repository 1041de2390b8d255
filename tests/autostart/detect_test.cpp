// The sign-in check against a scripted system: which entry counts as starting this copy,
// and every branch of the repair, with each opened registry key closed again.
#include "autostart/detect.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_system_ops.h"

namespace autostart {
// Gives gtest a readable form of State, so a failed EXPECT_EQ shows all five fields in
// construction order: Configured, Method, Disabled, Repaired, Detail.
void PrintTo(const State& s, std::ostream* os) {
  *os << "{" << s.Configured << ", \"" << s.Method << "\", " << s.Disabled << ", " << s.Repaired << ", \"" << s.Detail
      << "\"}";
}
}  // namespace autostart

namespace {

using autostart::State;
using autostart_test::FakeSystemOps;
using namespace std::chrono_literals;

const std::string kRun(autostart::kRunKey);
const std::string kApproval(autostart::kApprovalKey);
// Machine-wide keys are the same subkey paths with FakeSystemOps::kMachine in front, so the
// scripts set them with the same SetText and SetBinary calls as the user's keys.
const std::string kMachineRun = FakeSystemOps::kMachine + kRun;
const std::string kMachineApproval = FakeSystemOps::kMachine + kApproval;
const std::string kName(autostart::kValueName);
// The Ensure cases treat kExe's folder as an installed copy in any letter case. kPortableExe
// counts as installed only when an uninstaller sits beside it.
const std::string kExe = "C:\\Program Files\\tavro DSC Signer\\tavro-sign.exe";
const std::string kPortableExe = "D:\\tools\\signer\\tavro-sign.exe";

// The Detail texts Check and Ensure are expected to return, word for word.
constexpr const char* kDetailTask = "a logon task starts it, and starts it again if it stops";
constexpr const char* kDetailTaskOff = "the logon task exists but is disabled in Task Scheduler";
constexpr const char* kDetailRun = "a sign-in entry starts it";
constexpr const char* kDetailOther = "the sign-in entry points at a different copy of the signer";
constexpr const char* kDetailNothing = "nothing on this machine starts the signer at sign-in";
constexpr const char* kDetailMachineRun = "a sign-in entry for every user of this machine starts it";

// Builds a task definition with an Enabled setting and one Exec action whose Command element holds
// the given text unchanged.
std::string taskXML(const std::string& command, bool enabled = true) {
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task><Settings><Enabled>" +
         std::string(enabled ? "true" : "false") + "</Enabled></Settings><Actions><Exec><Command>" + command +
         "</Command><Arguments>-x</Arguments></Exec></Actions></Task>\r\n";
}

// Widens ASCII to UTF-16LE by putting a zero byte after each character, behind the FF FE
// byte-order mark.
std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Scripts a task tool run that exits 0 within its limit and prints the definition. Cases that skip
// this get FakeSystemOps' default, which behaves as an exit code of 1.
void taskAnswers(FakeSystemOps& ops, const std::string& definition) {
  ops.task = autostart::ProcessResult{.Output = definition, .ExitCode = 0, .TimedOut = false};
}


TEST(Detect, FindsWhatStartsThisCopy) {
  struct Case {
    const char* name;
    std::function<void(FakeSystemOps&)> script;
    State want;
  };
  const State byTask{true, "task", false, false, kDetailTask};
  const State nothing{false, "", false, false, kDetailNothing};
  const State byRun{true, "run-key", false, false, kDetailRun};
  const State byMachineRun{true, "machine-run-key", false, false, kDetailMachineRun};
  // A task reported with exit 0 in time counts as this copy in several situations: when its
  // command matches after case folding, slash and quote trimming and &amp; decoding, when it has
  // no command or the output is empty, and whenever it is disabled. Otherwise the user's Run value
  // is tried, then the machine's. A value naming another copy gives kDetailOther, and an
  // unreadable one counts as nothing.
  const Case cases[] = {
      {"task naming this copy in other case and with slashes",
       [](auto& o) { taskAnswers(o, taskXML("c:/program files/TAVRO dsc signer/Tavro-Sign.EXE")); }, byTask},
      {"quoted and padded command", [](auto& o) { taskAnswers(o, taskXML(" \t\"" + kExe + "\"  \r\n")); }, byTask},
      {"disabled task naming another copy",
       [](auto& o) { taskAnswers(o, taskXML(kPortableExe, false)); }, {true, "task", true, false, kDetailTaskOff}},
      {"UTF-16LE definition with its mark and an odd byte count",
       [](auto& o) { taskAnswers(o, utf16le(taskXML(kExe)) + "\x01"); }, byTask},
      {"&amp; in the command",
       [](auto& o) {
         // ownPath is the path FakeSystemOps reports for this program. It holds a raw ampersand
         // here, so a match needs the definition's &amp; decoded.
         o.ownPath = std::string("C:\\A&B\\tavro-sign.exe");
         taskAnswers(o, taskXML("C:\\A&amp;B\\tavro-sign.exe"));
       },
       byTask},
      {"definition without a command", [](auto& o) { taskAnswers(o, "<Task><Actions/></Task>"); }, byTask},
      {"empty definition (Wine's own tool)", [](auto& o) { taskAnswers(o, ""); }, byTask},
      {"task naming another program, no Run value", [](auto& o) { taskAnswers(o, taskXML(kPortableExe)); }, nothing},
      {"tool exit 1, no Run value", [](auto&) {}, nothing},
      {"tool exit 1 with a definition", [](auto& o) { o.task = autostart::ProcessResult{taskXML(kExe), 1, false}; },
       nothing},
      {"tool terminated at the limit", [](auto& o) { o.task = autostart::ProcessResult{taskXML(kExe), 0, true}; },
       nothing},
      {"tool that cannot start, Run value for this copy",
       [](auto& o) {
         // A task tool that cannot be started counts as no task, so the Run value decides; quotes
         // around the whole path are stripped.
         o.task = base::Fail("CreateProcess: The system cannot find the file specified.");
         o.SetText(kRun, kName, "\"" + kExe + "\"");
       },
       byRun},
      {"task naming another program, Run value for this copy",
       [](auto& o) {
         taskAnswers(o, taskXML(kPortableExe));
         o.SetText(kRun, kName, kExe);
       },
       byRun},
      {"Run value without quotes", [](auto& o) { o.SetText(kRun, kName, kExe); }, byRun},
      {"Run value with arguments after the path",
       [](auto& o) { o.SetText(kRun, kName, "\"" + kExe + "\" -strict"); }, {false, "", false, false, kDetailOther}},
      {"Run value for another copy", [](auto& o) { o.SetText(kRun, kName, kPortableExe); },
       {false, "", false, false, kDetailOther}},
      {"Run value of the wrong type",
       [](auto& o) { o.keys[kRun][kName] = FakeSystemOps::Value{FakeSystemOps::Value::Type::kDword, "\x01\0\0\0"}; },
       nothing},
      {"Run key that cannot be opened",
       [](auto& o) {
         o.SetText(kRun, kName, kExe);
         // failOpen makes opening the Run key fail. The entry then counts as nothing, not as
         // another copy.
         o.failOpen.insert(kRun);
       },
       nothing},
      {"approval 03: switched off",
       [](auto& o) {
         o.SetText(kRun, kName, kExe);
         // The approval value's first byte decides: 3 makes Disabled true while Configured stays
         // true. A first byte of 2, an empty value, a text value or no value leave the entry
         // enabled.
         o.SetBinary(kApproval, kName, std::string("\x03\0\0\0\0\0\0\0\0\0\0\0", 12));
       },
       {true, "run-key", true, false, kDetailRun}},
      {"approval 02: on",
       [](auto& o) {
         o.SetText(kRun, kName, kExe);
         o.SetBinary(kApproval, kName, std::string("\x02\0\0\0\0\0\0\0\0\0\0\0", 12));
       },
       byRun},
      {"approval empty: on",
       [](auto& o) {
         o.SetText(kRun, kName, kExe);
         o.SetBinary(kApproval, kName, "");
       },
       byRun},
      {"approval of another type: on",
       [](auto& o) {
         o.SetText(kRun, kName, kExe);
         o.SetText(kApproval, kName, "\x03");
       },
       byRun},
      {"approval absent: on",
       [](auto& o) {
         o.SetText(kRun, kName, kExe);
         // Indexing keys creates the approval key with no values, so the key exists but holds
         // nothing under this name.
         o.keys[kApproval];
       },
       byRun},
      {"machine Run value for this copy (per-machine install)",
       [](auto& o) { o.SetText(kMachineRun, kName, "\"" + kExe + "\""); }, byMachineRun},
      {"machine Run value switched off in the machine's approval list",
       [](auto& o) {
         o.SetText(kMachineRun, kName, kExe);
         // A machine Run value is judged only by the machine's approval list; the next case shows
         // the user's list is ignored for it.
         o.SetBinary(kMachineApproval, kName, "\x03");
         o.SetBinary(kApproval, kName, "\x02");
       },
       {true, "machine-run-key", true, false, kDetailMachineRun}},
      {"machine Run value: the user's approval list does not count",
       [](auto& o) {
         o.SetText(kMachineRun, kName, kExe);
         o.SetBinary(kApproval, kName, "\x03");
       },
       byMachineRun},
      {"user's Run value for this copy wins over the machine's",
       [](auto& o) {
         o.SetText(kRun, kName, kExe);
         o.SetText(kMachineRun, kName, kExe);
       },
       byRun},
      {"user's Run value for another copy, machine's for this one",
       [](auto& o) {
         // A user's Run value for another copy does not hide the machine's value for this one.
         o.SetText(kRun, kName, kPortableExe);
         o.SetText(kMachineRun, kName, kExe);
       },
       byMachineRun},
      {"machine Run value for another copy", [](auto& o) { o.SetText(kMachineRun, kName, kPortableExe); },
       {false, "", false, false, kDetailOther}},
      {"machine Run key that cannot be opened",
       [](auto& o) {
         o.SetText(kMachineRun, kName, kExe);
         // An unreadable machine Run key also counts as nothing, even when the value inside names
         // this copy.
         o.failOpen.insert(kMachineRun);
       },
       nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemOps ops;
    c.script(ops);
    EXPECT_EQ(autostart::Check(ops), c.want);
    // Check only reads: it writes nothing, openKeys being empty means every key it opened was
    // closed again, and badCloses must stay empty.
    EXPECT_TRUE(ops.writes.empty());
    EXPECT_TRUE(ops.openKeys.empty());
    EXPECT_TRUE(ops.badCloses.empty());
  }
}

// Check runs the task tool from the system directory with a five-second limit. A directory with a
// space is quoted on the command line, a trailing backslash adds no second one, and a failed or
// empty directory gives C:\Windows\System32.
TEST(Detect, RunsTheTaskToolHiddenWithItsArguments) {
  struct Case {
    const char* name;
    base::Result<std::string> systemDirectory;
    std::string program, commandLine;
  };
  const Case cases[] = {
      {"system directory", std::string("C:\\windows\\system32"), "C:\\windows\\system32\\schtasks.exe",
       "C:\\windows\\system32\\schtasks.exe /Query /TN \"tavro DSC Signer\" /XML ONE"},
      {"system directory with a space", std::string("C:\\My Windows\\System32\\"),
       "C:\\My Windows\\System32\\schtasks.exe",
       "\"C:\\My Windows\\System32\\schtasks.exe\" /Query /TN \"tavro DSC Signer\" /XML ONE"},
      {"no system directory", base::Fail("GetSystemDirectory: failed"), "C:\\Windows\\System32\\schtasks.exe",
       "C:\\Windows\\System32\\schtasks.exe /Query /TN \"tavro DSC Signer\" /XML ONE"},
      {"empty system directory", std::string(), "C:\\Windows\\System32\\schtasks.exe",
       "C:\\Windows\\System32\\schtasks.exe /Query /TN \"tavro DSC Signer\" /XML ONE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemOps ops;
    ops.systemDirectory = c.systemDirectory;
    (void)autostart::Check(ops);
    ASSERT_EQ(ops.runs.size(), 1u);
    EXPECT_EQ(ops.runs[0].program, c.program);
    EXPECT_EQ(ops.runs[0].commandLine, c.commandLine);
    EXPECT_EQ(ops.runs[0].limit, 5s);
  }
}

// Without its own path, Check and Ensure return the 'unknown' State without running the task tool
// or writing. Ensure also logs the reason with the underlying error appended.
TEST(Detect, OwnPathUnknown) {
  FakeSystemOps ops;
  ops.ownPath = base::Fail("GetModuleFileName: no module");
  const State unknown{false, "unknown", false, false, "could not determine this program's own path"};
  EXPECT_EQ(autostart::Check(ops), unknown);
  std::vector<std::string> lines;
  EXPECT_EQ(autostart::Ensure(ops, base::Logf([&](std::string_view m) { lines.emplace_back(m); })), unknown);
  EXPECT_EQ(lines, std::vector<std::string>{"autostart: cannot resolve this program's own path: GetModuleFileName: no module"});
  EXPECT_TRUE(ops.runs.empty());
  EXPECT_TRUE(ops.writes.empty());
}

TEST(Ensure, EveryBranch) {
  // The one write a repair makes, in the form FakeSystemOps records: Run key path, a backslash,
  // the value name, '=', and the quoted path.
  const std::string written = kRun + "\\tavro-sign=\"" + kExe + "\"";
  const std::string wrote =
      "autostart: nothing would have started the signer at the next sign-in; wrote the Run entry for " + kExe;
  struct Case {
    const char* name;
    std::function<void(FakeSystemOps&)> script;
    State want;
    std::vector<std::string> log;
    std::vector<std::string> writes;
    std::size_t taskRuns;
  };
  // Ensure repairs only when Check finds nothing configured; a configured entry, even a
  // switched-off one, is logged and left. A copy not counted as installed is left alone. Otherwise
  // Ensure writes the user's Run value as its quoted path, replacing a value for another copy or
  // of the wrong type, and checks again, hence two task runs. A write that vanishes keeps Repaired
  // true with Configured false.
  const Case cases[] = {
      {"configured by task", [](auto& o) { taskAnswers(o, taskXML(kExe)); }, {true, "task", false, false, kDetailTask},
       {"autostart: Starts at sign-in: yes (method=task, disabled=false)"}, {}, 1},
      {"configured but switched off: not repaired",
       [](auto& o) {
         o.SetText(kRun, kName, kExe);
         // A first byte of 1 also counts as switched off, and a switched-off entry is reported,
         // not rewritten.
         o.SetBinary(kApproval, kName, "\x01");
       },
       {true, "run-key", true, false, kDetailRun},
       {"autostart: Starts at sign-in: no \u2014 switched off in Task Manager > Startup apps (method=run-key, "
        "disabled=true)"},
       {}, 1},
      {"not installed",
       [](auto& o) { o.ownPath = kPortableExe; },
       {false, "", false, false, "nothing starts it at sign-in; this copy is not an installed one, so it was left alone"},
       {"autostart: nothing configured, and " + kPortableExe + " is not an installed copy; changing nothing"}, {}, 1},
      {"not installed, a Run value for another copy left alone",
       [](auto& o) {
         o.ownPath = kPortableExe;
         o.SetText(kRun, kName, kExe);
       },
       {false, "", false, false, "nothing starts it at sign-in; this copy is not an installed one, so it was left alone"},
       {"autostart: nothing configured, and " + kPortableExe + " is not an installed copy; changing nothing"}, {}, 1},
      {"install folder in other case, repair survives",
       [](auto& o) { o.ownPath = std::string("C:\\Program Files\\TAVRO dsc SIGNER\\tavro-sign.exe"); },
       {true, "run-key", false, true, "it was missing and has been put back; a restart will start the signer again"},
       {"autostart: nothing would have started the signer at the next sign-in; wrote the Run entry for "
        "C:\\Program Files\\TAVRO dsc SIGNER\\tavro-sign.exe"},
       {kRun + "\\tavro-sign=\"C:\\Program Files\\TAVRO dsc SIGNER\\tavro-sign.exe\""}, 2},
      {"uninstaller beside the program, Run value of another copy rewritten, task left alone",
       [](auto& o) {
         o.ownPath = kPortableExe;
         // An uninstaller beside the program makes this copy count as installed even outside the
         // install folder.
         o.files.insert("D:\\tools\\signer\\unins000.exe");
         // The value names this copy but carries an argument, so it counts as another copy and is
         // overwritten without the argument; the task naming elsewhere is not touched.
         o.SetText(kRun, kName, "\"" + kPortableExe + "\" -strict");
         taskAnswers(o, taskXML("C:\\elsewhere\\tavro-sign.exe"));
       },
       {true, "run-key", false, true, "it was missing and has been put back; a restart will start the signer again"},
       {"autostart: nothing would have started the signer at the next sign-in; wrote the Run entry for " + kPortableExe},
       {kRun + "\\tavro-sign=\"" + kPortableExe + "\""}, 2},
      {"Run value of the wrong type replaced",
       [](auto& o) { o.keys[kRun][kName] = FakeSystemOps::Value{FakeSystemOps::Value::Type::kBinary, "x"}; },
       {true, "run-key", false, true, "it was missing and has been put back; a restart will start the signer again"},
       {wrote}, {written}, 2},
      {"the key cannot be created",
       [](auto& o) { o.failCreate = base::Error("Access is denied."); },
       {false, "", false, false, "nothing starts it at sign-in, and it could not repair that itself"},
       {"autostart: nothing configured and the repair failed: open Run key for writing: Access is denied."}, {}, 1},
      {"the value cannot be written",
       [](auto& o) { o.failWrite = base::Error("Access is denied."); },
       {false, "", false, false, "nothing starts it at sign-in, and it could not repair that itself"},
       {"autostart: nothing configured and the repair failed: write Run value: Access is denied."}, {}, 1},
      {"repair that does not survive",
       [](auto& o) { o.deleteAfterWrite = true; },
       {false, "", false, true, "the repair was written but did not survive; something on this machine is removing it"},
       {wrote, "autostart: the Run entry did not survive being written; something is removing it"}, {written}, 2},
      {"per-machine install started by the machine's Run value: nothing written",
       [](auto& o) { o.SetText(kMachineRun, kName, "\"" + kExe + "\""); },
       {true, "machine-run-key", false, false, kDetailMachineRun},
       {"autostart: Starts at sign-in: yes (method=machine-run-key, disabled=false)"}, {}, 1},
      {"machine Run value for another copy: the user's entry is written",
       [](auto& o) { o.SetText(kMachineRun, kName, kPortableExe); },
       {true, "run-key", false, true, "it was missing and has been put back; a restart will start the signer again"},
       {wrote}, {written}, 2},
      {"repair that survives but is switched off",
       [](auto& o) { o.SetBinary(kApproval, kName, "\x03"); },
       {true, "run-key", true, true, "it was missing and has been put back; a restart will start the signer again"},
       {wrote}, {written}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemOps ops;
    c.script(ops);
    std::vector<std::string> lines;
    const State got = autostart::Ensure(ops, base::Logf([&](std::string_view m) { lines.emplace_back(m); }));
    EXPECT_EQ(got, c.want);
    // Log lines are compared whole and in order. A configured state logs one summary line, and a
    // repair logs the write plus, when the value vanishes, a second line.
    EXPECT_EQ(lines, c.log);
    EXPECT_EQ(ops.writes, c.writes);
    EXPECT_EQ(ops.runs.size(), c.taskRuns);
    // Every branch, including failed creates and writes, must still close each key it opened.
    EXPECT_TRUE(ops.openKeys.empty());
    EXPECT_TRUE(ops.badCloses.empty());
  }
}

// Ensure completes a repair with an empty Logf and still reports the entry configured and
// repaired.
TEST(Ensure, WithoutALogFunction) {
  FakeSystemOps ops;
  const State got = autostart::Ensure(ops, base::Logf());
  EXPECT_TRUE(got.Configured && got.Repaired);
}

}  // namespace
