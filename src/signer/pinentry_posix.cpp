// The PIN dialog program run as a child process and spoken to over two pipes. The child gets
// those pipes and /dev/null as its standard streams and nothing else of ours (sockets of
// other requests, the log); it is started with fork and execve so that it can be told to
// end with the agent (PR_SET_PDEATHSIG), which posix_spawn cannot arrange.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/fd_posix.h"
#include "base/format.h"
#include "signer/pinentry.h"

extern char** environ;

namespace signer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using base::Fd;

// A pipe whose two ends are close-on-exec.
base::Status makePipe(Fd& read, Fd& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe: %s", std::strerror(errno)));
  read.reset(fds[0]);
  write.reset(fds[1]);
  return {};
}

// The program's file: a name with a slash as it stands, else the first executable file of
// that name on the PATH (looked up here, since the child may only make async-signal-safe
// calls).
base::Result<std::string> programFile(const std::string& program) {
  if (program.empty()) return base::Fail("no program named");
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
  return base::Fail(std::strerror(ENOENT));
}

// Starts file with in, out and err as its standard streams and no other descriptor open.
// Between fork and execve the child makes only async-signal-safe calls; an error there
// comes back through a close-on-exec pipe, which closes without a byte when execve works.
base::Result<pid_t> spawn(const std::string& file, int in, int out, int err) {
  Fd reportRead, reportWrite;
  if (auto made = makePipe(reportRead, reportWrite); !made) return base::Fail(std::move(made.error()));
  std::string arg0 = file;
  char* argv[] = {arg0.data(), nullptr};
  const int report = reportWrite.get();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Errorf("fork: %s", std::strerror(errno)));
  if (pid == 0) {
    const auto fail = [report]() {
      const int e = errno;
      [[maybe_unused]] const ssize_t n = ::write(report, &e, sizeof e);
      ::_exit(127);
    };
    // Out of the way of 0, 1 and 2 first, so that no dup2 below overwrites a source.
    const int from[3] = {::fcntl(in, F_DUPFD, 3), ::fcntl(out, F_DUPFD, 3), ::fcntl(err, F_DUPFD, 3)};
    for (int target = 0; target < 3; ++target) {
      if (from[target] < 0 || ::dup2(from[target], target) < 0) fail();
    }
    // Everything from 3 up goes, but the report pipe, which closes itself at execve.
    if (::close_range(3, report - 1, 0) != 0 || ::close_range(report + 1, ~0U, 0) != 0) {
      struct rlimit lim {};
      const int max = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? int(lim.rlim_cur) : 65536;
      for (int fd = 3; fd < max; ++fd) {
        if (fd != report) ::close(fd);
      }
    }
    // The agent ignores SIGPIPE; the dialog gets the default back, and every signal unblocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ends with the agent: the thread that forked waits in AskPin until the child is reaped,
    // so it dies only with the whole process.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
    ::execve(file.c_str(), argv, environ);
    fail();
  }
  reportWrite.reset();
  int e = 0;
  ssize_t n;
  while ((n = ::read(reportRead.get(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(std::strerror(e));
  }
  return pid;
}

// The dialog process, reaped on every way out: after `grace` for it to end by itself (its
// input is closed by then), SIGTERM, and a second later SIGKILL.
class Dialog {
 public:
  explicit Dialog(pid_t pid) : pid_(pid) {}
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;
  ~Dialog() { end(2s); }

  void end(Clock::duration grace) {
    if (pid_ <= 0) return;
    if (!exitsWithin(grace)) {
      ::kill(pid_, SIGTERM);
      if (!exitsWithin(1s)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    pid_ = -1;
  }

 private:
  bool exitsWithin(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  pid_t pid_;
};

// Why a wait for the dialog ended early.
const base::Error errDeadline{"the dialog did not answer in time"};

// Lines from the dialog. The buffer may hold the PIN, so it is wiped when done. Every wait
// ends at the deadline, or when the wake descriptor becomes readable (cancel fired).
class LineReader {
 public:
  LineReader(int fd, int wake) : fd_(fd), wake_(wake) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() {
    Wipe(buf_.data(), buf_.size());
    Wipe(line_.data(), line_.size());
  }

  // The next line without its line end; an error when the dialog ends, the line is too
  // long, the deadline passes (errDeadline) or cancel fires (ErrPinWithdrawn).
  base::Result<std::string_view> Next(Clock::time_point deadline) {
    Wipe(line_.data(), line_.size());
    line_.clear();
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        line_.assign(buf_, 0, nl);
        Wipe(buf_.data(), nl + 1);
        buf_.erase(0, nl + 1);
        return std::string_view(line_);
      }
      if (buf_.size() > kMaxLine) return base::Fail("the dialog sent an over-long line");
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return base::Fail(errDeadline);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno != EINTR) return base::Fail(base::Errorf("poll: %s", std::strerror(errno)));
      if (ready <= 0) continue;
      if (fds[1].revents != 0) return base::Fail(ErrPinWithdrawn);
      if (fds[0].revents == 0) continue;
      char chunk[512];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return base::Fail("the dialog ended without an answer");
      buf_.append(chunk, static_cast<std::size_t>(n));
      Wipe(chunk, sizeof chunk);
    }
  }

 private:
  static constexpr std::size_t kMaxLine = 4096;
  int fd_, wake_;
  std::string buf_, line_;
};

// Writes to the dialog's input. A dialog that has gone makes the write fail with EPIPE; the
// SIGPIPE that comes with it is blocked on this thread and taken back, so that the program
// (or a test that does not ignore SIGPIPE) is not ended by it.
base::Status sendLine(int fd, const std::string& line) {
  const std::string data = line + "\n";
  sigset_t pipeSignal, previous;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  ::sigpending(&pending);
  const bool alreadyPending = ::sigismember(&pending, SIGPIPE) == 1;
  std::size_t done = 0;
  int error = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == EPIPE && !alreadyPending) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return base::Fail(base::Errorf("write to the dialog: %s", std::strerror(error)));
  return {};
}

// The cause of an ERR answer other than a cancel or a time-out.
const base::Error errRefused{"the dialog refused a command"};

// Waits for the end of a command's answer: OK, or ERR as an error (a cancel as
// ErrPinCancelled, the dialog's time-out as ErrPinTimeout). Data lines go to pin when
// given, else they are a protocol error.
base::Status awaitOk(LineReader& in, Clock::time_point deadline, SecretText* pin) {
  for (;;) {
    auto line = in.Next(deadline);
    if (!line) return base::Fail(std::move(line.error()));
    const AssuanReply r = ParseAssuanReply(*line);
    switch (r.kind) {
      case AssuanReply::Kind::kOk:
        return {};
      case AssuanReply::Kind::kErr:
        if (IsCancelCode(r.errCode)) return base::Fail(ErrPinCancelled);
        if (IsTimeoutCode(r.errCode)) return base::Fail(ErrPinTimeout);
        return base::Fail(base::Error(base::Sprintf("the dialog refused: %s", base::EscapeControls(r.rest)), errRefused));
      case AssuanReply::Kind::kData:
        if (pin == nullptr || !AssuanDecodeInto(r.rest, *pin)) {
          return base::Fail("the dialog sent data out of place");
        }
        break;
      case AssuanReply::Kind::kStatus:
      case AssuanReply::Kind::kComment:
        break;
      default:
        return base::Fail("the dialog broke the protocol");
    }
  }
}

base::Result<SecretText> converse(int to, int from, int wake, const PinRequest& request) {
  // The dialog keeps its own limit; this one, a little later, is for a dialog that does not.
  const auto limit = std::chrono::duration_cast<Clock::duration>(request.timeout);
  const auto deadline = Clock::now() + limit + std::min<Clock::duration>(limit, 10s);
  LineReader in(from, wake);
  if (auto greeting = awaitOk(in, deadline, nullptr); !greeting) return base::Fail(std::move(greeting.error()));

  std::vector<std::string> setup{"SETTITLE " + AssuanEscape(request.title),
                                 "SETDESC " + AssuanEscape(request.description)};
  if (!request.messageOnly) setup.push_back("SETPROMPT " + AssuanEscape(request.prompt));
  setup.push_back(base::Sprintf("SETTIMEOUT %d", static_cast<long long>(request.timeout.count())));
  // A text dialog needs the terminal the agent was started from.
  if (const char* term = std::getenv("TERM"); term != nullptr && *term != '\0' && ::isatty(STDIN_FILENO)) {
    if (char tty[256]; ::ttyname_r(STDIN_FILENO, tty, sizeof tty) == 0) {
      setup.push_back("OPTION ttyname=" + AssuanEscape(tty));
      setup.push_back("OPTION ttytype=" + AssuanEscape(term));
    }
  }
  for (const std::string& command : setup) {
    if (auto sent = sendLine(to, command); !sent) return base::Fail(std::move(sent.error()));
    auto answered = awaitOk(in, deadline, nullptr);
    // A setting a dialog does not know is no reason to give up; a cancel or a dead dialog is.
    if (!answered && !base::Is(answered.error(), errRefused)) {
      return base::Fail(std::move(answered.error()));
    }
  }

  if (auto sent = sendLine(to, request.messageOnly ? "MESSAGE" : "GETPIN"); !sent) {
    return base::Fail(std::move(sent.error()));
  }
  SecretText pin;
  if (auto answered = awaitOk(in, deadline, request.messageOnly ? nullptr : &pin); !answered) {
    return base::Fail(std::move(answered.error()));
  }
  base::Consume(sendLine(to, "BYE"), "the dialog ends either way when its input closes");
  return pin;
}

}  // namespace

base::Result<SecretText> AskPin(const std::string& program, const PinRequest& request, std::stop_token cancel) {
  if (cancel.stop_requested()) return base::Fail(ErrPinWithdrawn);  // no dialog for a request already gone
  auto file = programFile(program);
  if (!file) return base::Fail(base::Errorf("PIN dialog %q could not be started: %w", program, file.error()));

  // Our ends and the child's of the two pipes, the wake pipe for cancel, and /dev/null.
  Fd toChild, childIn, childOut, fromChild, wakeRead, wakeWrite;
  for (auto [r, w] : {std::pair{&childIn, &toChild}, std::pair{&fromChild, &childOut}, std::pair{&wakeRead, &wakeWrite}}) {
    if (auto made = makePipe(*r, *w); !made) {
      return base::Fail(base::Errorf("PIN dialog %q: %w", program, made.error()));
    }
  }
  ::fcntl(wakeWrite.get(), F_SETFL, O_NONBLOCK);
  const Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (devNull.get() < 0) return base::Fail(base::Errorf("PIN dialog %q: /dev/null: %s", program, std::strerror(errno)));

  auto pid = spawn(*file, childIn.get(), childOut.get(), devNull.get());
  if (!pid) return base::Fail(base::Errorf("PIN dialog %q could not be started: %w", program, pid.error()));
  Dialog dialog(*pid);
  childIn.reset();
  childOut.reset();

  const std::stop_callback onCancel(cancel, [fd = wakeWrite.get()] {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  });
  auto pin = converse(toChild.get(), fromChild.get(), wakeRead.get(), request);
  toChild.reset();
  fromChild.reset();
  if (!pin) {
    // A dialog that is still showing is closed at once; an answered one may end by itself.
    const base::Error& e = pin.error();
    const bool closeNow = e.SameAs(ErrPinWithdrawn) || e.SameAs(errDeadline) || e.SameAs(ErrPinTimeout);
    dialog.end(closeNow ? Clock::duration::zero() : Clock::duration(2s));
    if (e.SameAs(ErrPinCancelled) || e.SameAs(ErrPinWithdrawn) || e.SameAs(ErrPinTimeout)) return base::Fail(e);
    if (e.SameAs(errDeadline)) return base::Fail(ErrPinTimeout);
    return base::Fail(base::Errorf("PIN dialog %q: %w", program, e));
  }
  return pin;
}

PinPrompt SystemPinPrompt() {
  return [](const PinRequest& request, std::stop_token cancel) {
    const std::string program = PinentryProgram([](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    });
    return AskPin(program, request, std::move(cancel));
  };
}

}  // namespace signer
