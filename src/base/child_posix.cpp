// Started with fork and execve rather than posix_spawn, which cannot ask for
// PR_SET_PDEATHSIG. Between fork and execve the child makes only async-signal-safe calls;
// a failure there comes back through a close-on-exec pipe, which closes without a byte
// once execve has worked.
#include "base/child_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "base/system_error.h"

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a child has after SIGTERM before SIGKILL, and after SIGKILL before it is let go.
constexpr std::chrono::milliseconds kTermGrace = 1s;
constexpr std::chrono::milliseconds kKillWait = 5s;
// The longest sleep between two looks at a child the kernel gives no process descriptor for.
constexpr std::chrono::milliseconds kLongestLook = 50ms;

Error callFailed(const char* call, int err) { return Errorf("%s: %w", call, SystemError(static_cast<std::uint32_t>(err))); }

bool allowed(std::string_view name, std::span<const std::span<const std::string_view>> allowLists) {
  return std::ranges::any_of(allowLists, [name](std::span<const std::string_view> list) {
    return std::ranges::any_of(list, [name](std::string_view entry) {
      if (entry.ends_with('*')) return name.starts_with(entry.substr(0, entry.size() - 1));
      return name == entry;
    });
  });
}

std::vector<std::string> allowedEnvironment(std::span<const std::span<const std::string_view>> allowLists) {
  std::vector<std::string> kept;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos && eq > 0 && allowed(entry.substr(0, eq), allowLists)) kept.emplace_back(entry);
  }
  return kept;
}

// The program's file, looked up here: the child may not allocate.
Result<std::string> programFile(const std::string& program) {
  if (program.empty()) return Fail("no program named");
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Errorf("%q is not on the PATH", program));
}

// The set-up calls the child makes, as reported back through the pipe.
enum class Step : int { kDup, kDup2, kSetsid, kSigaction, kPrctl, kSigprocmask, kExecve };
constexpr std::array<const char*, 7> kStepNames = {"fcntl(F_DUPFD)", "dup2",        "setsid", "sigaction",
                                                   "prctl(PR_SET_PDEATHSIG)", "sigprocmask", "execve"};

struct Report {
  Step step;
  int err;
};

// Everything the child needs, made before fork.
struct Plan {
  const char* file;
  char* const* argv;
  char* const* envp;
  int stdio[3];
  int report;
  bool ownSession;
  bool endsWithStarter;
  pid_t parent;
};

// Everything from 3 up goes but the report pipe, which closes itself at execve.
void closeInherited(int report) {
  const bool closed = (report == 3 || ::close_range(3, static_cast<unsigned>(report) - 1, 0) == 0) &&
                      ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0) == 0;
  if (closed) return;
  // A kernel without close_range (before 5.9): one by one, up to the descriptor limit.
  struct rlimit lim {};
  const int max = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? int(lim.rlim_cur) : 65536;
  for (int fd = 3; fd < max; ++fd) {
    if (fd != report) ::close(fd);  // EBADF for most: nothing was open there
  }
}

[[noreturn]] void runChild(const Plan& plan) {
  int report = plan.report;
  const auto fail = [&report](Step step) {
    const Report r{step, errno};
    [[maybe_unused]] const ssize_t n = ::write(report, &r, sizeof r);
    ::_exit(127);
  };
  // An agent started with 0, 1 or 2 closed may hold the report pipe there: it moves first.
  if (report < 3) {
    const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) fail(Step::kDup);
    report = moved;
  }
  // Out of the way of 0, 1 and 2 first, so that no dup2 below overwrites a source.
  int from[3];
  for (int i = 0; i < 3; ++i) {
    from[i] = ::fcntl(plan.stdio[i], F_DUPFD, 3);
    if (from[i] < 0) fail(Step::kDup);
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(from[target], target) < 0) fail(Step::kDup2);
  }
  closeInherited(report);
  if (plan.ownSession && ::setsid() < 0) fail(Step::kSetsid);
  // Handlers and ignored signals of the agent's go; every signal is still blocked here, so
  // none reaches an agent's handler in this process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < 32; ++s) {
    if (s != SIGKILL && s != SIGSTOP && ::sigaction(s, &dfl, nullptr) != 0) fail(Step::kSigaction);
  }
  if (plan.endsWithStarter) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(Step::kPrctl);
    if (::getppid() != plan.parent) ::_exit(127);  // the starter has gone already
  }
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(Step::kSigprocmask);
  ::execve(plan.file, plan.argv, plan.envp);
  fail(Step::kExecve);
  ::_exit(127);  // not reached: fail does not return
}

}  // namespace

Result<ChildProcess> StartChild(const ChildSpec& wanted) {
  auto file = programFile(wanted.program);
  if (!file) return Fail(std::move(file.error()));

  std::vector<std::string> args{wanted.program};
  args.insert(args.end(), wanted.args.begin(), wanted.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = allowedEnvironment(wanted.environment);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd devNull;
  if (wanted.in < 0 || wanted.out < 0 || wanted.err < 0) {
    devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.get() < 0) return Fail(callFailed("open /dev/null", errno));
  }
  const auto orNull = [&devNull](int fd) { return fd < 0 ? devNull.get() : fd; };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(callFailed("pipe2", errno));
  Fd reportRead(report[0]), reportWrite(report[1]);
  const Plan plan{file->c_str(),
                  argv.data(),
                  envp.data(),
                  {orNull(wanted.in), orNull(wanted.out), orNull(wanted.err)},
                  reportWrite.get(),
                  wanted.ownSession,
                  wanted.endsWithStarter,
                  ::getpid()};

  // Every signal blocked across fork: until the child has set its own handling, a signal
  // sent to it must not run one of the agent's handlers there.
  sigset_t all, previous;
  ::sigfillset(&all);
  if (const int e = ::pthread_sigmask(SIG_SETMASK, &all, &previous); e != 0) return Fail(callFailed("pthread_sigmask", e));
  const pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  const int forkErr = errno;
  const int restored = ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Fail(callFailed("fork", forkErr));
  ChildProcess child(pid, Fd());
  if (restored != 0) return Fail(callFailed("pthread_sigmask", restored));  // child's destructor ends it

  reportWrite.reset();
  Report r{};
  ssize_t n;
  while ((n = ::read(reportRead.get(), &r, sizeof r)) < 0 && errno == EINTR) {
  }
  if (n < 0) return Fail(callFailed("read", errno));
  if (n > 0) {
    Consume(child.End(kKillWait), "the child is at its _exit; what failed in it is the error to report");
    if (n != sizeof r || static_cast<std::size_t>(r.step) >= kStepNames.size()) return Fail("the child broke off its start");
    return Fail(callFailed(kStepNames[static_cast<std::size_t>(r.step)], r.err));
  }

  // glibc 2.36 declares pidfd_open without C linkage for C++: the system call itself.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    child.pidfd_.reset(pidfd);
  } else if (errno != ENOSYS && errno != EPERM && errno != ESRCH) {
    // ENOSYS, EPERM: a kernel before 5.3, or a filter that forbids the call: looked at now and
    // then instead. ESRCH: it has ended already, and was reaped for us (SIGCHLD ignored).
    return Fail(callFailed("pidfd_open", errno));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), pidfd_(std::move(other.pidfd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Consume(End(0ms), "a child replaced by another is ended; nobody is left to hear that it could not be");
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Consume(End(0ms), "the owner has gone; nobody is left to hear that it could not be"); }

void ChildProcess::Release() {
  pid_ = 0;
  pidfd_.reset();
}

Result<bool> ChildProcess::reap() {
  if (pid_ <= 0) return true;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    if (r == pid_) break;
    if (errno == EINTR) continue;
    // ECHILD: it has ended and was reaped for us (SIGCHLD ignored, as a parent may leave it).
    if (errno == ECHILD) break;
    const int err = errno;
    Release();
    return Fail(callFailed("waitpid", err));
  }
  Release();
  return true;
}

Result<bool> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::chrono::milliseconds nap = 1ms;
  for (;;) {
    auto reaped = reap();
    if (!reaped || *reaped) return reaped;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    if (pidfd_.get() >= 0) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) return Fail(callFailed("poll", errno));
    } else {
      std::this_thread::sleep_for(std::min(nap, left));
      nap = std::min(nap * 2, kLongestLook);
    }
  }
}

Status ChildProcess::sendSignal(int sig) {
  // Through the process descriptor where there is one: it names this process even once its
  // number could be another's.
  const long sent =
      pidfd_.get() >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) : ::kill(pid_, sig);
  if (sent == 0 || errno == ESRCH) return {};  // ESRCH: it has ended; the wait that follows reaps it
  const int err = errno;
  Release();
  return Fail(callFailed(sig == SIGTERM ? "send SIGTERM" : "send SIGKILL", err));
}

Status ChildProcess::End(std::chrono::milliseconds grace) {
  for (const auto& [sig, wait] : {std::pair{0, grace}, std::pair{SIGTERM, kTermGrace}, std::pair{SIGKILL, kKillWait}}) {
    if (pid_ <= 0) return {};
    if (sig != 0) {
      if (auto sent = sendSignal(sig); !sent) return sent;
    }
    auto ended = WaitFor(wait);
    if (!ended) return Fail(std::move(ended.error()));
    if (*ended) return {};
  }
  const pid_t stuck = pid_;
  Release();
  return Fail(Errorf("process %d did not end on SIGKILL", stuck));
}

}  // namespace base
