// The PIN dialog program run as a child process and spoken to over two pipes. The child gets
// those pipes and /dev/null as its standard streams and nothing else of ours (sockets of
// other requests, the log), and of the environment only what a dialog needs to reach the
// user's desktop or terminal; it is told to end with the agent (PR_SET_PDEATHSIG).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/child_posix.h"
#include "base/fd_posix.h"
#include "base/format.h"
#include "signer/pinentry.h"

namespace signer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using base::Fd;

// What of the agent's environment the dialog gets beyond what any desktop program does
// (base::kDesktopVariables). Never the PKCS#12 password variable, nor anything else a
// dialog does not use.
constexpr std::string_view kDialogVariables[] = {
    "GNUPGHOME",           // where pinentry's configuration lives when it is not ~/.gnupg
    "TERM", "GPG_TTY",     // a text dialog (pinentry-curses, -tty) on the agent's terminal
    "PINENTRY_USER_DATA",  // passed through, as gpg-agent does, for the user's wrapper script
    "INSIDE_EMACS",        // pinentry asks Emacs for the PIN when the agent runs inside it
};

// A pipe whose two ends are close-on-exec.
base::Status makePipe(Fd& read, Fd& write, int flags = 0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return base::Fail(base::Errorf("pipe: %s", std::strerror(errno)));
  read.reset(fds[0]);
  write.reset(fds[1]);
  return {};
}

// How long an answered (or refused) dialog has to end by itself before it is ended.
constexpr std::chrono::milliseconds kDialogGrace = 2s;

// Why a wait for the dialog ended early.
const base::Error errDeadline{"the dialog did not answer in time"};

// Lines from the dialog. The buffer may hold the PIN: it is of a fixed size, so that no
// copy is left behind in freed memory, and what a line leaves in it is wiped. Every wait
// ends at the deadline, or when the wake descriptor becomes readable (cancel fired).
class LineReader {
 public:
  LineReader(int fd, int wake) : fd_(fd), wake_(wake) { line_.reserve(kMaxLine); }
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
      if (const auto nl = std::string_view(buf_.data(), used_).find('\n'); nl != std::string_view::npos) {
        line_.assign(buf_.data(), nl);
        const std::size_t rest = used_ - nl - 1;
        std::memmove(buf_.data(), buf_.data() + nl + 1, rest);
        Wipe(buf_.data() + rest, used_ - rest);
        used_ = rest;
        return std::string_view(line_);
      }
      if (used_ == buf_.size()) return base::Fail("the dialog sent an over-long line");
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return base::Fail(errDeadline);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno != EINTR) return base::Fail(base::Errorf("poll: %s", std::strerror(errno)));
      if (ready <= 0) continue;
      if (fds[1].revents != 0) return base::Fail(ErrPinWithdrawn);
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd_, buf_.data() + used_, buf_.size() - used_);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return base::Fail("the dialog ended without an answer");
      used_ += static_cast<std::size_t>(n);
    }
  }

 private:
  static constexpr std::size_t kMaxLine = 4096;
  int fd_, wake_;
  std::array<char, kMaxLine + 1> buf_{};  // a line of kMaxLine bytes and its line end
  std::size_t used_ = 0;
  std::string line_;
};

// Writes to the dialog's input. A dialog that has gone makes the write fail with EPIPE; the
// SIGPIPE that comes with it is blocked on this thread and taken back, so that the program
// (or a test that does not ignore SIGPIPE) is not ended by it.
base::Status sendLine(int fd, const std::string& line) {
  const std::string data = line + "\n";
  sigset_t pipeSignal, previous, pending;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  if (const int e = ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous); e != 0) {
    return base::Fail(base::Errorf("pthread_sigmask: %s", std::strerror(e)));
  }
  // One pending before the write is not ours to take back; nor one we cannot tell about.
  const bool alreadyPending = ::sigpending(&pending) != 0 || ::sigismember(&pending, SIGPIPE) == 1;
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
  const int restored = ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return base::Fail(base::Errorf("write to the dialog: %s", std::strerror(error)));
  if (restored != 0) return base::Fail(base::Errorf("pthread_sigmask: %s", std::strerror(restored)));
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

  // Our ends and the child's of the two pipes, and the wake pipe for cancel (never full:
  // one byte is all it is ever sent, and a write to it must not block the canceller).
  Fd toChild, childIn, childOut, fromChild, wakeRead, wakeWrite;
  for (auto [r, w, flags] : {std::tuple{&childIn, &toChild, 0}, std::tuple{&fromChild, &childOut, 0},
                             std::tuple{&wakeRead, &wakeWrite, O_NONBLOCK}}) {
    if (auto made = makePipe(*r, *w, flags); !made) {
      return base::Fail(base::Errorf("PIN dialog %q: %w", program, made.error()));
    }
  }

  auto dialog = base::StartChild({.program = program,
                                  .in = childIn.get(),
                                  .out = childOut.get(),
                                  .environment = {base::kDesktopVariables, kDialogVariables},
                                  .endsWithStarter = true});  // this thread waits here until it is reaped
  if (!dialog) return base::Fail(base::Errorf("PIN dialog %q could not be started: %w", program, dialog.error()));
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
    base::Consume(dialog->End(closeNow ? 0s : kDialogGrace), "the dialog's own failure is the one to report");
    if (e.SameAs(ErrPinCancelled) || e.SameAs(ErrPinWithdrawn) || e.SameAs(ErrPinTimeout)) return base::Fail(e);
    if (e.SameAs(errDeadline)) return base::Fail(ErrPinTimeout);
    return base::Fail(base::Errorf("PIN dialog %q: %w", program, e));
  }
  // Answered, and its input closed: it ends by itself.
  if (auto ended = dialog->End(kDialogGrace); !ended) {
    return base::Fail(base::Errorf("PIN dialog %q did not end: %w", program, ended.error()));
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
