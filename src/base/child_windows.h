// The one way the program starts a child process on Windows. The child inherits the three
// standard handles it is given and no other handle of ours: inheritable copies of them are
// named in an explicit list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) and closed once it has
// started. It gets our environment: Windows' own programs need the system's variables
// (SystemRoot, windir, TEMP and the like), and start-up has already taken out the only
// secret one. Every wait for it has a time limit; a set-up call that fails is an error
// naming the call.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/handle_windows.h"

namespace base {

struct ChildSpec {
  std::string program{};      // the program's file
  std::string commandLine{};  // the whole command line, the program's name first, quoted as it splits it
  // Our handles that become its standard input, output and error (they need not be
  // inheritable); nullptr: the NUL device.
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  bool hidden = false;  // no window and no console of its own (SW_HIDE, CREATE_NO_WINDOW)
};

// A started child; it is ended (or let go, Release) before the owner goes.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept = default;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends a child still running at once, as End(0) does.
  ~ChildProcess();

  // Signalled once the child has ended, for a wait beside other handles; nullptr once let go.
  HANDLE Handle() const { return process_.get(); }
  // Waits at most limit for the child to end: true once it has ended.
  Result<bool> WaitFor(std::chrono::milliseconds limit);
  // Gives the child grace to end by itself, then terminates it (exit status 1) and waits
  // for that. An error when it cannot be ended.
  Status End(std::chrono::milliseconds grace);
  // Its exit status, once it has ended.
  Result<std::uint32_t> ExitCode() const;
  // Lets the child run on unwatched.
  void Release() { process_.reset(); }

 private:
  friend Result<ChildProcess> StartChild(const ChildSpec& wanted);
  explicit ChildProcess(OwnedHandle process) : process_(std::move(process)) {}

  OwnedHandle process_;
};

Result<ChildProcess> StartChild(const ChildSpec& wanted);

}  // namespace base
