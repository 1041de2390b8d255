// The PIN dialog program run as a child process, spoken to over a socket pair (so that a
// dialog that dies makes a write fail instead of raising SIGPIPE).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/format.h"
#include "signer/pinentry.h"

extern char** environ;

namespace signer {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The dialog process: reaped on every way out, killed when it does not end by itself soon
// after its input is closed.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_;
};

// Lines from the dialog. The buffer may hold the PIN, so it is wiped when done.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() {
    Wipe(buf_.data(), buf_.size());
    Wipe(line_.data(), line_.size());
  }

  // The next line without its line end; an error when the dialog ends or the line is too long.
  base::Result<std::string_view> Next() {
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
      char chunk[512];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail("the dialog ended without an answer");
      buf_.append(chunk, static_cast<std::size_t>(n));
      Wipe(chunk, sizeof chunk);
    }
  }

 private:
  static constexpr std::size_t kMaxLine = 4096;
  int fd_;
  std::string buf_, line_;
};

base::Status sendLine(int fd, const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Errorf("write to the dialog: %s", std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The cause of an ERR answer other than a cancel.
const base::Error errRefused{"the dialog refused a command"};

// Waits for the end of a command's answer: OK, or ERR as an error (a cancel as ErrPinCancelled).
// Data lines go to pin when given, else they are a protocol error.
base::Status awaitOk(LineReader& in, SecretText* pin) {
  for (;;) {
    auto line = in.Next();
    if (!line) return base::Fail(std::move(line.error()));
    const AssuanReply r = ParseAssuanReply(*line);
    switch (r.kind) {
      case AssuanReply::Kind::kOk:
        return {};
      case AssuanReply::Kind::kErr:
        if (IsCancelCode(r.errCode)) return base::Fail(ErrPinCancelled);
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

base::Result<SecretText> converse(int fd, const PinRequest& request) {
  LineReader in(fd);
  if (auto greeting = awaitOk(in, nullptr); !greeting) return base::Fail(std::move(greeting.error()));

  std::vector<std::string> setup{"SETTITLE " + AssuanEscape(request.title),
                                 "SETDESC " + AssuanEscape(request.description),
                                 "SETPROMPT " + AssuanEscape(request.prompt)};
  // A text dialog needs the terminal the agent was started from.
  if (const char* term = std::getenv("TERM"); term != nullptr && *term != '\0' && ::isatty(STDIN_FILENO)) {
    if (char tty[256]; ::ttyname_r(STDIN_FILENO, tty, sizeof tty) == 0) {
      setup.push_back("OPTION ttyname=" + AssuanEscape(tty));
      setup.push_back("OPTION ttytype=" + AssuanEscape(term));
    }
  }
  for (const std::string& command : setup) {
    if (auto sent = sendLine(fd, command); !sent) return base::Fail(std::move(sent.error()));
    auto answered = awaitOk(in, nullptr);
    // A setting a dialog does not know is no reason to give up; a cancel or a dead dialog is.
    if (!answered && !base::Is(answered.error(), errRefused)) {
      return base::Fail(std::move(answered.error()));
    }
  }

  if (auto sent = sendLine(fd, "GETPIN"); !sent) return base::Fail(std::move(sent.error()));
  SecretText pin;
  if (auto answered = awaitOk(in, &pin); !answered) return base::Fail(std::move(answered.error()));
  (void)sendLine(fd, "BYE");  // the dialog ends either way when its input closes
  return pin;
}

}  // namespace

base::Result<SecretText> AskPin(const std::string& program, const PinRequest& request) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::Fail(base::Errorf("PIN dialog %q: socketpair: %s", program, std::strerror(errno)));
  }
  Fd ours(pair[0]), theirs(pair[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return base::Fail(base::Errorf("PIN dialog %q could not be started: %s", program, std::strerror(spawned)));
  }
  const Child child(pid);
  theirs.reset();

  auto pin = converse(ours.get(), request);
  ours.reset();
  if (!pin) {
    if (pin.error().SameAs(ErrPinCancelled)) return base::Fail(ErrPinCancelled);
    return base::Fail(base::Errorf("PIN dialog %q: %w", program, pin.error()));
  }
  return pin;
}

PinPrompt SystemPinPrompt() {
  return [](const PinRequest& request) {
    const std::string program = PinentryProgram([](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    });
    return AskPin(program, request);
  };
}

}  // namespace signer
