// The real program, started as a child process with a throwaway configuration directory.
// Set TAVRO_E2E_EXE to a tavro-sign.exe to drive the Windows build through Wine instead
// (WINEPREFIX names the prefix to use).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<int>& kPorts = e2e::kProgramPorts;

struct Target {
  std::string exe;
  bool windows = false;
};

const Target& target() {
  static const Target t = [] {
    const char* exe = std::getenv("TAVRO_E2E_EXE");
    if (exe != nullptr && *exe != '\0') return Target{exe, std::string_view(exe).ends_with(".exe")};
    return Target{TAVRO_SIGN_BINARY, false};
  }();
  return t;
}

// The Windows form of an absolute Linux path, through Wine's Z: drive.
std::string winePath(const fs::path& p) {
  std::string out = "Z:" + fs::absolute(p).string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string readFile(const fs::path& p) { return e2e::ReadFile(p); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using e2e::Process;
using e2e::Reply;
using e2e::TempDir;

// A loopback listener that is not this program: it accepts and closes every connection at
// once, so that the single-instance probe fails fast.
class ForeignListener {
 public:
  explicit ForeignListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) {
      thread_ = std::thread([fd = fd_] {
        for (;;) {
          const int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) return;
          ::close(c);
        }
      });
    }
  }
  ~ForeignListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// GET path on the loopback port with a connection that closes after the reply.
Reply get(int port, const std::string& path) { return e2e::Request(port, "GET", path); }

// /health once the autostart step has attached its state (the console summary comes before it).
Reply settledHealth(int port) { return e2e::SettledHealth(port, 30s); }

// "YYYY/MM/DD HH:MM:SS " at the start of every log line.
const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The messages of log lines, without their stamps; a line without a stamp is kept whole
// and fails the test.
std::vector<std::string> logMessages(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : lines(text)) {
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

const std::string kHealthNotConfigured =
    R"({"ok":true,"host":"tavro-sign","version":"1.1.2","backend":"pkcs11","capabilities":["certificates","sign"],)"
    R"("autostart":{"configured":false,"detail":"nothing on this machine starts the signer at sign-in"}})"
    "\n";

#define LINUX_PROGRAM_ONLY() \
  if (target().windows) GTEST_SKIP() << "needs the Linux program"

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A program killed by an earlier test may take a moment to let go of its port (under
    // Wine the server closes the process's sockets after it has gone).
    const auto busy = e2e::WaitPortsFree(kPorts, 10s);
    ASSERT_FALSE(busy) << "port " << *busy << " is busy; the end-to-end tests need 13913-13916";
  }

  // The configuration directory the program will use.
  fs::path configDir() const { return tmp_.path() / "config" / "tavro-sign"; }

  // The environment of a Linux program: its configuration under the test's directory.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = e2e::ProgramEnv(tmp_.path());
    // No desktop autostart entry of the machine's reaches the test.
    e["XDG_CONFIG_DIRS"] = (tmp_.path() / "xdg").string();
    return e;
  }

  std::unique_ptr<Process> start(std::vector<std::string> args, std::map<std::string, std::string> env) {
    args.insert(args.begin(), target().exe);
    return std::make_unique<Process>(args, env, tmp_.path());
  }
  std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
    if (target().windows) return startWindows(std::move(args), winePath(tmp_.path() / "config"));
    return start(std::move(args), env());
  }

  // The Windows program through Wine. Wine sets AppData from the user profile whatever the
  // Linux environment says, so cmd sets it (or, when empty, removes it) for the program.
  std::unique_ptr<Process> startWindows(std::vector<std::string> args, const std::string& appData) {
    std::map<std::string, std::string> e{{"PATH", "/usr/bin:/bin"}, {"WINEDEBUG", "-all"},
                                         {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    for (const char* keep : {"HOME", "WINEPREFIX", "TZ"}) {
      if (const char* v = std::getenv(keep)) e[keep] = v;
    }
    std::string line = "set APPDATA=" + appData + "&& " + winePath(target().exe);
    // Wine hands cmd its line with quotes escaped, so arguments go unquoted (the tests use
    // none with spaces).
    for (const auto& a : args) line += " " + a;
    const char* wine = std::getenv("WINE");
    return std::make_unique<Process>(
        std::vector<std::string>{wine != nullptr ? wine : "/usr/bin/wine", "cmd", "/c", line}, e, tmp_.path());
  }


  TempDir tmp_;
};

TEST_F(EndToEnd, ServesHealthAndStopsCleanlyOnSignals) {
  LINUX_PROGRAM_ONLY();
  struct Case {
    const char* name;
    int sig;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}}) {
    SCOPED_TRACE(c.name);
    auto agent = start({"-allow-origin", "https://a.example", "-allow-origin=https://b.example"});
    const int port = agent->waitListening(20s);
    ASSERT_EQ(port, 13913) << agent->out() << agent->err();
    const Reply health = settledHealth(port);
    EXPECT_EQ(health.status, 200) << health.head;
    EXPECT_EQ(health.body, kHealthNotConfigured);

    agent->signal(c.sig);
    EXPECT_EQ(agent->wait(10s), 0) << agent->err();
    EXPECT_EQ(agent->err(), "");
    EXPECT_EQ(agent->out(),
              "TAVRO DSC Signer 1.1.2 \u2014 listening on http://127.0.0.1:13913\n"
              "Starts at sign-in: NO \u2014 it will not come back after a restart\n"
              "  nothing on this machine starts the signer at sign-in\n");

    const auto messages = logMessages(readFile(configDir() / "tavro-sign.log"));
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages.front(), "backend=pkcs11");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "origin allowed by flag: https://a.example"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "listening on http://127.0.0.1:13913"), messages.end());
    EXPECT_EQ(messages.back(), "stopped");
  }
  EXPECT_EQ(fs::status(configDir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(configDir() / "tavro-sign.log").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(EndToEnd, SecondCopyFindsTheFirstOnItsPort) {
  // 13913 belongs to another program, so the first copy takes 13914.
  ForeignListener foreign(13913);
  ASSERT_TRUE(foreign.ok());
  auto first = start();
  ASSERT_EQ(first->waitListening(30s), 13914) << first->out() << first->err();
  EXPECT_TRUE(first->out().starts_with("TAVRO DSC Signer 1.1.2 \u2014 listening on http://127.0.0.1:13914\n"));

  const Reply health = settledHealth(13914);
  EXPECT_EQ(health.status, 200) << health.head;
  if (target().windows) {
    EXPECT_TRUE(health.body.starts_with(R"({"ok":true,"host":"tavro-sign","version":"1.1.2","backend":"winstore",)"
                                        R"("capabilities":["certificates","sign"],"autostart":{"configured":)"))
        << health.body;
    EXPECT_TRUE(health.body.ends_with("}}\n")) << health.body;
  } else {
    EXPECT_EQ(health.body, kHealthNotConfigured);
  }

  auto second = start();
  EXPECT_EQ(second->wait(30s), 0) << second->err();
  EXPECT_EQ(second->out(),
            "TAVRO DSC Signer is already running (tavro-sign is already running on http://127.0.0.1:13914). "
            "Nothing to do.\n");
  EXPECT_EQ(second->err(), "");
  EXPECT_FALSE(first->exited());

  // Both copies append to the same log file.
  const auto messages = logMessages(readFile(configDir() / "tavro-sign.log"));
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "another copy is already running; exiting: tavro-sign is already running on "
                      "http://127.0.0.1:13914"),
            messages.end());
  if (!target().windows) {
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(10s), 0);
    EXPECT_EQ(logMessages(readFile(configDir() / "tavro-sign.log")).back(), "stopped");
  }
}

TEST_F(EndToEnd, UnopenableLogFileSendsTheLinesToStandardError) {
  LINUX_PROGRAM_ONLY();
  fs::create_directories(configDir() / "tavro-sign.log");  // a directory where the file belongs
  auto agent = start();
  ASSERT_EQ(agent->waitListening(20s), 13913) << agent->err();
  EXPECT_EQ(get(13913, "/health").status, 200);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0);
  const auto messages = logMessages(agent->err());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "backend=pkcs11");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "listening on http://127.0.0.1:13913"), messages.end());
  EXPECT_EQ(messages.back(), "stopped");
}

// Standard output and error in a pipe nobody reads any more (`tavro-sign | head -1`, a
// launcher that went away): the console and fallback log lines are lost, the agent is not.
TEST_F(EndToEnd, ClosedOutputPipesEndNothing) {
  LINUX_PROGRAM_ONLY();
  auto version = std::make_unique<Process>(std::vector<std::string>{target().exe, "-version"}, env(), tmp_.path(), true);
  EXPECT_EQ(version->wait(20s), 0);

  struct Case {
    const char* name;
    bool logToStandardError;  // the log file cannot be opened, so log lines go to the closed pipe too
  };
  for (const Case& c : {Case{"log file", false}, Case{"log on standard error", true}}) {
    SCOPED_TRACE(c.name);
    auto e = env();
    e["XDG_CONFIG_HOME"] = (tmp_.path() / c.name).string();
    const fs::path log = tmp_.path() / c.name / "tavro-sign" / "tavro-sign.log";
    if (c.logToStandardError) fs::create_directories(log);
    auto agent = std::make_unique<Process>(std::vector<std::string>{target().exe}, e, tmp_.path(), true);
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         status != 200 && !agent->exited() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
      status = get(13913, "/health").status;
    }
    EXPECT_EQ(status, 200);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(10s), 0);
    if (!c.logToStandardError) {
      EXPECT_EQ(logMessages(readFile(log)).back(), "stopped");
    }
  }
}

TEST_F(EndToEnd, ShortModesAndCommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errStart;  // the beginning of standard error
  };
  const std::string program = target().windows ? winePath(target().exe) : target().exe;
  const std::string usage = "Usage of " + program + ":\n  -allow-http-localhost\n";
  const Case cases[] = {
      {{"-version"}, 0, "tavro-sign 1.1.2\n", ""},
      {{"--autostart-status", "-version"}, 0, "tavro-sign 1.1.2\n", ""},
      {{"-h"}, 0, "", usage},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\n" + usage},
      {{"-roots"}, 2, "", "flag needs an argument: -roots\n" + usage},
      {{"-strict=maybe"}, 2, "", "invalid boolean value \"maybe\" for -strict: parse error\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = start(c.args);
    EXPECT_EQ(p->wait(20s), c.status) << p->out() << p->err();
    EXPECT_EQ(p->out(), c.out);
    EXPECT_TRUE(p->err().starts_with(c.errStart)) << p->err();
    if (c.errStart.empty()) {
      EXPECT_EQ(p->err(), "");
    }
  }
  if (!target().windows) {
    // Nothing is repaired and the status is 0 whatever the state.
    auto report = start({"-autostart-status"});
    EXPECT_EQ(report->wait(20s), 0);
    EXPECT_EQ(report->out(),
              "Starts at sign-in: NO \u2014 it will not come back after a restart\n"
              "  detail:  nothing on this machine starts the signer at sign-in\n");
  }
  // None of these touched the configuration directory.
  EXPECT_FALSE(fs::exists(configDir()));
}

TEST_F(EndToEnd, FatalStartsExitWithStatusOne) {
  // A file where the configuration directory's parent belongs.
  std::ofstream(tmp_.path() / "file") << "x";
  auto noBase = env();
  noBase.erase("HOME");
  noBase.erase("XDG_CONFIG_HOME");
  auto fileBase = env();
  fileBase["XDG_CONFIG_HOME"] = (tmp_.path() / "file").string();
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Process>()> start;
    std::string message;  // the whole message, or its beginning when it ends with ": "
  };
  std::vector<Case> cases;
  if (target().windows) {
    cases = {
        {"AppData empty", [&] { return startWindows({}, ""); }, "resolve config dir: %AppData% is not defined"},
        {"AppData is a file", [&] { return startWindows({}, winePath(tmp_.path() / "file")); },
         "create config dir: "},
    };
  } else {
    cases = {
        {"no base directory", [&] { return start({}, noBase); }, "resolve config dir: "},
        {"base directory is a file", [&] { return start({}, fileBase); }, "create config dir: "},
        {"-pkcs12 names a directory", [&] { return start({"-pkcs12", tmp_.path().string()}); },
         "open signing store: read PKCS#12 file \"" + tmp_.path().string() + "\": Is a directory"},
    };
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.start();
    EXPECT_EQ(p->wait(30s), 1);
    EXPECT_EQ(p->out(), "");
    const auto errLines = lines(p->err());
    ASSERT_EQ(errLines.size(), 1u) << p->err();
    EXPECT_TRUE(std::regex_search(errLines[0], kStamp));
    const std::string message = errLines[0].substr(20);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST_F(EndToEnd, NoFreePortIsFatal) {
  std::vector<std::unique_ptr<ForeignListener>> foreign;
  for (int port : kPorts) {
    foreign.push_back(std::make_unique<ForeignListener>(port));
    ASSERT_TRUE(foreign.back()->ok());
  }
  auto agent = start();
  EXPECT_EQ(agent->wait(20s), 1);
  EXPECT_EQ(agent->out(), "");
  const std::string err = agent->err();
  EXPECT_NE(err.find("start host: no free loopback port in [13913 13914 13915 13916]: "), std::string::npos) << err;
}

}  // namespace
