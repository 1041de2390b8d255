// The child starter against real programs: what the child inherits (descriptors, signal
// handling, session), the environment it gets, a child that does not end in time, and set-up
// calls that fail, here or in the child.
#include "base/child_posix.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string statusField(const std::string& status, const std::string& name) {
  const std::size_t at = ("\n" + status).find("\n" + name + ":\t");
  if (at == std::string::npos) return {};
  const std::size_t from = at + name.size() + 2;
  return status.substr(from, status.find('\n', from) - from);
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Reads a pipe to its end.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
  base::Fd read, write;
};

TEST(Child, InheritsOnlyItsStreamsAndDefaultSignalHandling) {
  // What a careless start would hand on: a socket and a file that are not close-on-exec,
  // an ignored SIGPIPE and a blocked SIGUSR1.
  const base::Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
  const base::Fd file(::open("/proc/self/status", O_RDONLY));
  ASSERT_GE(socket.get(), 0);
  ASSERT_GE(file.get(), 0);
  struct sigaction ignore {}, previousPipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previousPipe), 0);
  sigset_t usr1, previousMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previousMask), 0);

  Pipe input;
  auto child = base::StartChild({.program = "sleep", .args = {"30"}, .in = input.read.get(), .ownSession = true});
  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ASSERT_TRUE(child) << child.error().Message();

  // Once it sleeps in the program, the loader has closed what it opened.
  const fs::path proc = fs::path("/proc") / std::to_string(child->Pid());
  std::string status;
  for (int i = 0; i < 500; ++i) {
    status = readAll(proc / "status");
    if (statusField(status, "Name") == "sleep" && statusField(status, "State").starts_with("S")) break;
    std::this_thread::sleep_for(10ms);
  }
  std::map<int, std::string> fds;
  for (const auto& entry : fs::directory_iterator(proc / "fd")) {
    std::error_code ec;
    fds[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), ec).string();
  }
  ASSERT_EQ(fds.size(), 3u) << testing::PrintToString(fds);
  EXPECT_THAT(fds[0], StartsWith("pipe:"));
  EXPECT_EQ(fds[1], "/dev/null");
  EXPECT_EQ(fds[2], "/dev/null");
  EXPECT_EQ(statusField(status, "SigIgn"), "0000000000000000");
  EXPECT_EQ(statusField(status, "SigBlk"), "0000000000000000");
  // A session of its own: its session id is its own process id.
  const std::string stat = readAll(proc / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, std::to_string(child->Pid()));
}

TEST(Child, GetsOnlyTheVariablesOfItsAllowList) {
  ::setenv("TAVRO_CHILD_TEST_KEPT", "a=b c", 1);
  ::setenv("TAVRO_CHILD_TEST_KEPT_TOO", "no", 1);  // an exact name is no prefix
  ::setenv("LC_TAVRO_TEST", "x", 1);
  ::setenv("TAVRO_SIGN_P12_PASSWORD", "not for children", 1);
  ::unsetenv("TAVRO_CHILD_TEST_UNSET");
  constexpr std::string_view allow[] = {"TAVRO_CHILD_TEST_KEPT", "TAVRO_CHILD_TEST_UNSET", "LC_*"};
  constexpr std::string_view more[] = {"PATH"};
  Pipe output;
  auto child = base::StartChild({.program = "env", .out = output.write.get(), .environment = {allow, more}});
  ASSERT_TRUE(child) << child.error().Message();
  output.write.reset();
  const std::string printed = drain(output.read.get());
  ASSERT_TRUE(child->WaitFor(10s).value_or(false));
  ::unsetenv("TAVRO_CHILD_TEST_KEPT");
  ::unsetenv("TAVRO_CHILD_TEST_KEPT_TOO");
  ::unsetenv("LC_TAVRO_TEST");
  ::unsetenv("TAVRO_SIGN_P12_PASSWORD");

  std::set<std::string> seen;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  std::set<std::string> expected{"TAVRO_CHILD_TEST_KEPT=a=b c", "LC_TAVRO_TEST=x",
                                 "PATH=" + std::string(std::getenv("PATH"))};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("LC_")) expected.insert(*e);
  }
  EXPECT_EQ(seen, expected);
}

TEST(Child, ReapedWithinItsTimeLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> script;  // for sh -c
    std::chrono::milliseconds grace;
    bool endsInGrace;
  };
  const Case cases[] = {
      {"ends by itself", {"-c", "exit 3"}, 10s, true},
      {"ended with SIGTERM", {"-c", "exec sleep 30"}, 100ms, false},
      // Its ignored SIGTERM is its own (the agent's would not reach it): SIGKILL a second later.
      {"ignores SIGTERM", {"-c", "trap '' TERM; exec sleep 30"}, 100ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = base::StartChild({.program = "/bin/sh", .args = c.script});
    ASSERT_TRUE(child) << child.error().Message();
    const pid_t pid = child->Pid();
    auto early = child->WaitFor(c.endsInGrace ? c.grace : 50ms);
    ASSERT_TRUE(early) << early.error().Message();
    EXPECT_EQ(*early, c.endsInGrace);
    const auto started = std::chrono::steady_clock::now();
    auto ended = child->End(c.grace);
    ASSERT_TRUE(ended) << ended.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(child->Pid(), 0);
    EXPECT_TRUE(gone(pid)) << "left running or unreaped";
  }
}

TEST(Child, EndsWhereTheKernelReapsIt) {
  // A parent may hand the agent an ignored SIGCHLD: its children are then reaped for it.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto child = base::StartChild({.program = "/bin/sh", .args = {"-c", "exit 0"}});
  auto ended = child ? child->WaitFor(10s) : base::Result<bool>(false);
  auto endedAgain = child ? child->End(0ms) : base::Status();
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(endedAgain);
}

TEST(Child, ADroppedChildIsEndedAndReaped) {
  pid_t pid = 0;
  {
    auto child = base::StartChild({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error().Message();
    pid = child->Pid();
    EXPECT_GE(child->ExitFd(), 0) << "this kernel gives process descriptors";
  }
  EXPECT_TRUE(gone(pid));
}

TEST(Child, FailedSetUpIsAnErrorNamingTheCall) {
  const testsupport::TempDir temp("tavro-child-");
  const fs::path& dir = temp.path();
  const fs::path notExecutable = dir / "not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  ::chmod(notExecutable.c_str(), 0644);
  const int closed = 1000;
  ASSERT_EQ(::fcntl(closed, F_GETFD), -1);

  struct Case {
    const char* name;
    base::ChildSpec wanted;
    const char* text;
  };
  const Case cases[] = {
      {"not on the PATH", {.program = "tavro-no-such-program"}, "\"tavro-no-such-program\" is not on the PATH"},
      {"no such file", {.program = (dir / "absent").string()}, "execve: No such file or directory"},
      {"not executable", {.program = notExecutable.string()}, "execve: Permission denied"},
      {"a standard stream that is not open", {.program = "true", .out = closed}, "fcntl(F_DUPFD): Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = base::StartChild(c.wanted);
    ASSERT_FALSE(child);
    EXPECT_THAT(child.error().Message(), HasSubstr(c.text));
  }
  // Every child that failed in its set-up was reaped.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// An agent started with its standard streams closed holds its own pipes at 0 and 1: the
// child's streams are still the ones given, and a failure in the child still comes back.
// In a process of its own, so that the test's own output is not touched.
TEST(Child, StartsWhenTheStartersStandardStreamsAreClosed) {
  const auto run = [] {
    Pipe out;
    ::close(0);
    ::close(1);
    auto failed = base::StartChild({.program = "/nonexistent/tavro-absent", .in = out.read.get(),
                                    .out = out.write.get(), .err = out.write.get()});
    if (failed) ::_exit(2);  // the child's failure did not come back
    if (failed.error().Message().find("execve: No such file or directory") == std::string::npos) ::_exit(3);
    auto echoed = base::StartChild({.program = "sh", .args = {"-c", "echo out; echo err >&2"}, .in = out.read.get(),
                                    .out = out.write.get(), .err = out.write.get()});
    if (!echoed) ::_exit(4);
    const auto ended = echoed->WaitFor(5s);
    if (!ended || !*ended) ::_exit(5);
    out.write.reset();
    ::_exit(drain(out.read.get()) == "out\nerr\n" ? 0 : 6);  // 6: its streams were not the ones given
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
