// The Windows program under Wine, in a prefix of its own whose system32\schtasks.exe is the
// project's stand-in (scripts/test-autostart-wine.sh prepares it): the sign-in check against
// the real registry and a task tool that answers as the real one does, the repair of an
// installed copy, the status report, and a second copy started while the first is still
// waiting for its task tool. Needs TAVRO_E2E_EXE (tavro-sign.exe) and WINEPREFIX; skips
// without them.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Process;
using e2e::Reply;

const std::vector<int>& kPorts = e2e::kProgramPorts;
const std::string kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kInstalled = "C:\\Program Files\\tavro DSC Signer\\tavro-sign.exe";
const std::string kPortable = "C:\\portable\\tavro-sign.exe";
const std::string kListening = "TAVRO DSC Signer 1.1.2 \u2014 listening on http://127.0.0.1:13913\n";
const std::string kQuery = "C:\\windows\\system32\\schtasks.exe /Query /TN \"tavro DSC Signer\" /XML ONE";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The Windows form of an absolute Linux path, through Wine's Z: drive.
std::string winePath(const fs::path& p) {
  std::string out = "Z:" + fs::absolute(p).string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// The Linux form of a path on the prefix's drive C.
fs::path onDriveC(const std::string& windowsPath) {
  std::string rest = windowsPath.substr(3);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return fs::path(env("WINEPREFIX")) / "drive_c" / rest;
}

std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

std::string taskXML(const std::string& command, bool enabled = true) {
  return utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task><Settings><Enabled>" +
                 std::string(enabled ? "true" : "false") + "</Enabled></Settings><Actions Context=\"Author\"><Exec>"
                 "<Command>\"" + command + "\"</Command></Exec></Actions></Task>\r\n");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

class AutostartUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("TAVRO_E2E_EXE").empty() || env("WINEPREFIX").empty()) {
      GTEST_SKIP() << "needs TAVRO_E2E_EXE (tavro-sign.exe) and WINEPREFIX (a prefix with the schtasks stand-in)";
    }
    const auto busy = e2e::WaitPortsFree(kPorts, 10s);
    ASSERT_FALSE(busy) << "port " << *busy << " is busy";
    for (const std::string& copy : {kInstalled, kPortable}) {
      fs::create_directories(onDriveC(copy).parent_path());
      fs::copy_file(env("TAVRO_E2E_EXE"), onDriveC(copy), fs::copy_options::overwrite_existing);
    }
    const passwd* pw = ::getpwuid(::getuid());
    configDir_ = fs::path(env("WINEPREFIX")) / "drive_c/users" / (pw != nullptr ? pw->pw_name : "root") /
                 "AppData/Roaming/tavro-sign";
    fs::remove_all(configDir_);
    (void)reg({"delete", kRunKey, "/v", "tavro-sign", "/f"});
  }
  void TearDown() override {
    agents_.clear();
    if (!configDir_.empty()) (void)reg({"delete", kRunKey, "/v", "tavro-sign", "/f"});
  }

  std::map<std::string, std::string> wineEnv() const {
    std::map<std::string, std::string> e{{"PATH", "/usr/bin:/bin"},
                                         {"WINEDEBUG", "-all"},
                                         {"WINEDLLOVERRIDES", "mscoree,mshtml=;schtasks.exe=n"},
                                         {"TAVRO_FAKE_SCHTASKS_DIR", winePath(tool_.path())}};
    for (const char* keep : {"HOME", "WINEPREFIX", "TZ"}) {
      if (const char* v = std::getenv(keep)) e[keep] = v;
    }
    return e;
  }
  Process& start(const std::string& exe, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"/usr/bin/wine", exe});
    agents_.push_back(std::make_unique<Process>(args, wineEnv(), tmp_.path()));
    return *agents_.back();
  }
  // `wine reg ...`: the exit status and standard output.
  std::pair<int, std::string> reg(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/wine", "reg"});
    Process p(args, wineEnv(), tmp_.path());
    const auto status = p.wait(60s);
    return {status.value_or(-1), p.out()};
  }
  void toolFile(const std::string& name, const std::string& bytes) { e2e::WriteFile(tool_.path() / name, bytes); }
  std::vector<std::string> toolCalls() const { return lines(e2e::ReadFile(tool_.path() / "calls.log")); }
  // The messages of the log file, without their time stamps.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    for (const auto& line : lines(e2e::ReadFile(configDir_ / "tavro-sign.log"))) out.push_back(line.substr(20));
    return out;
  }
  bool logged(const std::string& message) const {
    const auto m = logMessages();
    return std::find(m.begin(), m.end(), message) != m.end();
  }
  static Reply settledHealth(int port) { return e2e::SettledHealth(port, 30s); }
  static std::string health(const std::string& autostart) {
    return R"({"ok":true,"host":"tavro-sign","version":"1.1.2","backend":"winstore","capabilities":["certificates","sign"],"autostart":)" +
           autostart + "}\n";
  }

  e2e::TempDir tmp_, tool_;
  fs::path configDir_;
  std::vector<std::unique_ptr<Process>> agents_;
};

TEST_F(AutostartUnderWine, InstalledCopyPutsItsRunEntryBackOnce) {
  // No logon task (the tool exits 1) and no Run value.
  Process& first = start(kInstalled);
  ASSERT_EQ(first.waitListening(60s), 13913) << first.out() << first.err();
  EXPECT_EQ(settledHealth(13913).body,
            health(R"({"configured":true,"method":"run-key","repaired":true,"detail":"it was missing and has been put back; a restart will start the signer again"})"));
  EXPECT_EQ(first.out(), kListening);  // configured: no summary on the console
  EXPECT_TRUE(logged("autostart: nothing would have started the signer at the next sign-in; wrote the Run entry for " +
                     kInstalled));
  EXPECT_EQ(toolCalls(), (std::vector<std::string>{kQuery, kQuery}));  // the re-check queries again

  // The value is in the real registry, as Windows reads it.
  const auto [status, text] = reg({"query", kRunKey, "/v", "tavro-sign"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("tavro-sign    REG_SZ    \"" + kInstalled + "\""), std::string::npos) << text;

  agents_.clear();  // killed
  (void)e2e::WaitPortsFree(kPorts, 10s);  // a port still busy shows in the start below
  Process& next = start(kInstalled);
  ASSERT_EQ(next.waitListening(60s), 13913) << next.out() << next.err();
  EXPECT_EQ(settledHealth(13913).body,
            health(R"({"configured":true,"method":"run-key","detail":"a sign-in entry starts it"})"));
  EXPECT_TRUE(logged("autostart: Starts at sign-in: yes (method=run-key, disabled=false)"));
  EXPECT_EQ(toolCalls().size(), 3u);
  const auto m = logMessages();
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const std::string& s) { return s.find("wrote the Run entry") != std::string::npos; }), 1);
}

TEST_F(AutostartUnderWine, OtherCopyWritesNothing) {
  Process& agent = start(kPortable);
  ASSERT_EQ(agent.waitListening(60s), 13913) << agent.out() << agent.err();
  EXPECT_EQ(settledHealth(13913).body,
            health(R"({"configured":false,"detail":"nothing starts it at sign-in; this copy is not an installed one, so it was left alone"})"));
  EXPECT_EQ(agent.out(), kListening +
                             "Starts at sign-in: NO \u2014 it will not come back after a restart\n"
                             "  nothing starts it at sign-in; this copy is not an installed one, so it was left alone\n");
  EXPECT_TRUE(logged("autostart: nothing configured, and " + kPortable + " is not an installed copy; changing nothing"));
  EXPECT_NE(reg({"query", kRunKey, "/v", "tavro-sign"}).first, 0);  // still absent
}

TEST_F(AutostartUnderWine, StatusReport) {
  struct Case {
    const char* name;
    std::string exe, queryXML, runValue;
    bool hang;
    std::string report;
  };
  const Case cases[] = {
      {"task for this copy", kInstalled, taskXML("c:/program files/TAVRO DSC SIGNER/tavro-sign.exe"), "", false,
       "Starts at sign-in: yes\n  method:  task\n  detail:  a logon task starts it, and starts it again if it stops\n"},
      {"disabled task", kPortable, taskXML(kInstalled, false), "", false,
       "Starts at sign-in: no \u2014 the logon task is switched off in Task Scheduler\n  method:  task\n"
       "  detail:  the logon task exists but is disabled in Task Scheduler\n"},
      {"Run value for this copy", kPortable, "", "\"" + kPortable + "\"", false,
       "Starts at sign-in: yes\n  method:  run-key\n  detail:  a sign-in entry starts it\n"},
      {"Run value for another copy", kPortable, "", "\"" + kInstalled + "\"", false,
       "Starts at sign-in: NO \u2014 it will not come back after a restart\n"
       "  detail:  the sign-in entry points at a different copy of the signer\n"},
      {"nothing, task tool past its limit", kInstalled, "", "", true,
       "Starts at sign-in: NO \u2014 it will not come back after a restart\n"
       "  detail:  nothing on this machine starts the signer at sign-in\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tool_.path() / "query.xml");
    fs::remove(tool_.path() / "hang");
    if (!c.queryXML.empty()) toolFile("query.xml", c.queryXML);
    if (c.hang) toolFile("hang", "");
    (void)reg({"delete", kRunKey, "/v", "tavro-sign", "/f"});
    if (!c.runValue.empty()) {
      ASSERT_EQ(reg({"add", kRunKey, "/v", "tavro-sign", "/t", "REG_SZ", "/d", c.runValue, "/f"}).first, 0);
    }
    Process& p = start(c.exe, {"-autostart-status"});
    EXPECT_EQ(p.wait(60s), 0);
    EXPECT_EQ(p.out(), c.report);
    // Nothing repaired, nothing logged.
    const auto [status, text] = reg({"query", kRunKey, "/v", "tavro-sign"});
    EXPECT_EQ(status == 0, !c.runValue.empty()) << text;
  }
  EXPECT_FALSE(fs::exists(configDir_));
}

// A second copy started while the first still waits 3 s for its task tool must find the
// first answering (it probes /health for 750 ms) instead of taking the next port.
TEST_F(AutostartUnderWine, SecondCopyDuringTheAutostartStepFindsTheFirst) {
  toolFile("delay", "3000");
  toolFile("query.xml", taskXML(kPortable));
  Process& first = start(kPortable);
  ASSERT_EQ(first.waitListening(60s), 13913) << first.out() << first.err();
  Process& second = start(kPortable);
  EXPECT_EQ(second.wait(60s), 0) << second.err();
  EXPECT_EQ(second.out(),
            "TAVRO DSC Signer is already running (tavro-sign is already running on http://127.0.0.1:13913). "
            "Nothing to do.\n");
  // The race was met: the first copy had not settled its state yet.
  EXPECT_EQ(e2e::Request(13913, "GET", "/health").body.find("\"autostart\":"), std::string::npos)
      << "the second copy came too late to test the race";
  EXPECT_TRUE(e2e::PortFree(13914));

  // What the first copy prints and reports is unchanged.
  EXPECT_EQ(settledHealth(13913).body,
            health(R"({"configured":true,"method":"task","detail":"a logon task starts it, and starts it again if it stops"})"));
  EXPECT_EQ(first.out(), kListening);
  EXPECT_EQ(toolCalls().size(), 1u);  // the second copy never asked
  EXPECT_TRUE(logged("autostart: Starts at sign-in: yes (method=task, disabled=false)"));
  EXPECT_TRUE(logged("another copy is already running; exiting: tavro-sign is already running on http://127.0.0.1:13913"));
}

}  // namespace
