// A child process run hidden with its standard output collected and a time limit. The
// output arrives on an overlapped named pipe, so one thread can wait for output, the end
// of the child and the deadline at once; the child (started by base::StartChild) gets the
// pipe's write end and the null device, and no other handle of ours.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "autostart/system_ops_windows.h"
#include "base/child_windows.h"
#include "base/format.h"
#include "base/handle_windows.h"
#include "base/system_error.h"

namespace autostart {

namespace {

using Clock = std::chrono::steady_clock;

base::Error callFailed(const char* call, DWORD code) { return base::Errorf("%s: %w", call, base::SystemError(code)); }

std::chrono::milliseconds untilDeadline(Clock::time_point deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), std::chrono::milliseconds::zero());
}

DWORD millisUntil(Clock::time_point deadline) {
  return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(untilDeadline(deadline).count(), 0x7FFFFFFF));
}

}  // namespace

base::Result<ProcessResult> runHiddenProcess(const std::string& program, const std::string& commandLine,
                                             std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;

  static std::atomic<unsigned> serial = 0;
  const std::wstring pipeName = L"\\\\.\\pipe\\tavro-sign-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(++serial) + L"-" + std::to_wstring(::GetTickCount64());
  const base::OwnedHandle readEnd(::CreateNamedPipeW(
      pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!readEnd) return base::Fail(callFailed("CreateNamedPipe", ::GetLastError()));
  base::OwnedHandle writeEnd(
      ::CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!writeEnd) return base::Fail(callFailed("CreateFile(pipe)", ::GetLastError()));
  const base::OwnedHandle readDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!readDone) return base::Fail(callFailed("CreateEvent", ::GetLastError()));

  auto child = base::StartChild({.program = program, .commandLine = commandLine, .out = writeEnd.get(), .hidden = true});
  if (!child) return base::Fail(std::move(child.error()));
  // Only the child holds the write end now, so its end (or its closing its output) ends the reading.
  writeEnd.reset();

  ProcessResult result;
  std::vector<char> buf(65536);
  OVERLAPPED ov{};
  ov.hEvent = readDone.get();
  bool pending = false;
  bool exited = false;
  std::optional<base::Error> waitFailed;
  for (bool eof = false; !eof;) {
    if (Clock::now() >= deadline) break;  // also for a child that never stops writing
    if (!pending) {
      if (!::ResetEvent(readDone.get())) return base::Fail(callFailed("ResetEvent", ::GetLastError()));
      DWORD got = 0;
      if (::ReadFile(readEnd.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov)) {
        if (::GetOverlappedResult(readEnd.get(), &ov, &got, FALSE)) result.Output.append(buf.data(), got);
        continue;
      }
      if (::GetLastError() != ERROR_IO_PENDING) break;  // ERROR_BROKEN_PIPE: every writer is gone
      pending = true;
    }
    const HANDLE waits[2] = {readDone.get(), child->Handle()};
    const DWORD woke = ::WaitForMultipleObjects(exited ? 1 : 2, waits, FALSE, millisUntil(deadline));
    if (woke == WAIT_OBJECT_0) {
      pending = false;
      DWORD got = 0;
      if (::GetOverlappedResult(readEnd.get(), &ov, &got, FALSE)) {
        result.Output.append(buf.data(), got);
      } else {
        eof = true;
      }
    } else if (woke == WAIT_OBJECT_0 + 1) {
      exited = true;  // keep reading what it left in the pipe
    } else {
      if (woke != WAIT_TIMEOUT) waitFailed = callFailed("WaitForMultipleObjects", ::GetLastError());
      break;
    }
  }
  if (pending) {
    // The buffer and the OVERLAPPED must outlive the read: cancel it and wait for that. A
    // read that has just completed cannot be cancelled (ERROR_NOT_FOUND); the wait finds it.
    DWORD got = 0;
    if (!::CancelIoEx(readEnd.get(), &ov) && ::GetLastError() != ERROR_NOT_FOUND) {
      // The read then ends when the child, and its end of the pipe, has gone.
      const base::Error cancelFailed = callFailed("CancelIoEx", ::GetLastError());
      if (auto ended = child->End(std::chrono::milliseconds::zero()); !ended) {
        waitFailed = base::Errorf("%v; the child could not be ended: %w", cancelFailed, ended.error());
      }
    }
    // What it read, if anything, came after the deadline: only the wait matters.
    [[maybe_unused]] const BOOL finished = ::GetOverlappedResult(readEnd.get(), &ov, &got, TRUE);
  }
  if (waitFailed) return base::Fail(*waitFailed);  // the child is ended as it goes
  auto exitedInTime = child->WaitFor(untilDeadline(deadline));
  if (!exitedInTime) return base::Fail(std::move(exitedInTime.error()));
  if (!*exitedInTime) {
    if (auto ended = child->End(std::chrono::milliseconds::zero()); !ended) return base::Fail(std::move(ended.error()));
    result.TimedOut = true;
  }
  auto code = child->ExitCode();
  if (!code) return base::Fail(std::move(code.error()));
  result.ExitCode = *code;
  return result;
}

}  // namespace autostart
