// The one way the program starts a child process on Linux. The child gets the three
// standard streams it is given and no other descriptor of ours, of our environment only the
// variables an allow-list names, every signal at its default action and none blocked. It is
// watched through a process descriptor (pidfd), where the kernel has none by looking now
// and then, and every wait for it has a time limit. A set-up call that fails, in the agent
// or in the child before it runs the program, is an error naming the call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd_posix.h"

namespace base {

struct ChildSpec {
  // A path with a slash as it stands, else the first executable file of that name on our PATH.
  std::string program{};
  // The arguments after the program's name (argv[0] is the program as named here).
  std::vector<std::string> args{};
  // Our descriptors that become the child's standard input, output and error; -1: /dev/null.
  int in = -1;
  int out = -1;
  int err = -1;
  // The variables of our environment the child gets: those named in any of these lists,
  // each entry a name, or a prefix and "*" ("LC_*").
  std::vector<std::span<const std::string_view>> environment{};
  // A session of its own (setsid): a hang-up or Ctrl+C in the agent's terminal is not for it.
  bool ownSession = false;
  // SIGTERM to the child when the thread that started it ends (PR_SET_PDEATHSIG), so that it
  // never outlives the agent: only for a child that thread waits for until it is reaped.
  bool endsWithStarter = false;
};

// What a program on the user's desktop needs of the environment to reach the user: a
// dialog, or the program a file is opened with.
inline constexpr std::string_view kDesktopVariables[] = {
    "PATH",                      // the programs it runs in turn (wrapper scripts, xdg-open's helpers)
    "HOME",                      // its settings
    "USER", "LOGNAME",           // who the user is, for programs that look
    "LANG", "LANGUAGE", "LC_*",  // its language, and how it reads the bytes of its texts
    "DISPLAY", "XAUTHORITY",     // an X11 desktop and the cookie that lets a window onto it
    "WAYLAND_DISPLAY",           // a Wayland desktop (its socket is in XDG_RUNTIME_DIR)
    "XDG_*",                     // XDG_RUNTIME_DIR, the session's type and desktop, where themes, icons and settings are
    "DBUS_SESSION_BUS_ADDRESS",  // the desktop's services (prompters, portals, starting applications)
    "GTK_IM_MODULE", "QT_IM_MODULE", "XMODIFIERS",  // the user's input method
    "GDK_BACKEND", "QT_QPA_PLATFORM",               // a toolkit told to use X11 or Wayland
};

// A started child; it is reaped (or let go, Release) before the owner goes.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends a child still running at once, as End(0) does.
  ~ChildProcess();

  // 0 once the child is reaped or let go.
  pid_t Pid() const { return pid_; }
  // Readable once the child has ended, for a poll beside other descriptors; -1 where the
  // kernel gives no process descriptor (then look with WaitFor(0) now and then).
  int ExitFd() const { return pidfd_.get(); }
  // Waits at most limit for the child to end: true once it has ended and been reaped.
  Result<bool> WaitFor(std::chrono::milliseconds limit);
  // Gives the child grace to end by itself, then sends SIGTERM, a second later SIGKILL, and
  // reaps it. An error when it cannot be ended (it is let go then).
  Status End(std::chrono::milliseconds grace);
  // Lets the child run on unwatched: once the agent has gone, its new parent reaps it.
  void Release();

 private:
  friend Result<ChildProcess> StartChild(const ChildSpec& wanted);
  ChildProcess(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // One look without waiting: true once reaped.
  Result<bool> reap();
  Status sendSignal(int sig);

  pid_t pid_ = 0;
  Fd pidfd_;
};

Result<ChildProcess> StartChild(const ChildSpec& wanted);

}  // namespace base
