// A child process run hidden with its standard output collected and a time limit. The
// output arrives on an overlapped named pipe, so one thread can wait for output, the end
// of the child and the deadline at once; only the pipe's write end and the null device
// are handed to the child.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "autostart/system_ops_windows.h"
#include "base/format.h"
#include "base/system_error.h"
#include "base/unicode.h"

namespace autostart {

namespace {

using Clock = std::chrono::steady_clock;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The list of handles the child may inherit, as a process attribute.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    ok_ = ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return ok_ ? list_ : nullptr; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

std::wstring wide(std::string_view text) {
  const std::u16string u = base::ToUTF16(text);
  return std::wstring(u.begin(), u.end());
}

base::Error callFailed(const char* call, DWORD code) { return base::Errorf("%s: %w", call, base::SystemError(code)); }

DWORD millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7FFFFFFF));
}

}  // namespace

base::Result<ProcessResult> runHiddenProcess(const std::string& program, const std::string& commandLine,
                                             std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;

  static std::atomic<unsigned> serial = 0;
  const std::wstring pipeName = L"\\\\.\\pipe\\tavro-sign-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(++serial) + L"-" + std::to_wstring(::GetTickCount64());
  const Handle readEnd(::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                          65536, 0, nullptr));
  if (!readEnd) return base::Fail(callFailed("CreateNamedPipe", ::GetLastError()));
  SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  Handle writeEnd(::CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!writeEnd) return base::Fail(callFailed("CreateFile(pipe)", ::GetLastError()));
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) return base::Fail(callFailed("CreateFile(NUL)", ::GetLastError()));
  const Handle readDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!readDone) return base::Fail(callFailed("CreateEvent", ::GetLastError()));

  const InheritList inherit({writeEnd.get(), nul.get()});
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = inherit.get();
  DWORD flags = CREATE_NO_WINDOW;
  if (si.lpAttributeList != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;

  std::wstring line = wide(commandLine);  // CreateProcessW may write into it
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return base::Fail(callFailed("CreateProcess", ::GetLastError()));
  }
  const Handle process(pi.hProcess);
  const Handle thread(pi.hThread);
  // Only the child holds the write end now, so its end (or its closing its output) ends the reading.
  writeEnd.reset();
  nul.reset();

  ProcessResult result;
  std::vector<char> buf(65536);
  OVERLAPPED ov{};
  ov.hEvent = readDone.get();
  bool pending = false;
  bool exited = false;
  for (bool eof = false; !eof;) {
    if (Clock::now() >= deadline) break;  // also for a child that never stops writing
    if (!pending) {
      ::ResetEvent(readDone.get());
      DWORD got = 0;
      if (::ReadFile(readEnd.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov)) {
        if (::GetOverlappedResult(readEnd.get(), &ov, &got, FALSE)) result.Output.append(buf.data(), got);
        continue;
      }
      if (::GetLastError() != ERROR_IO_PENDING) break;  // ERROR_BROKEN_PIPE: every writer is gone
      pending = true;
    }
    const HANDLE waits[2] = {readDone.get(), process.get()};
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
      break;  // the deadline, or a failed wait
    }
  }
  if (pending) {
    // The buffer and the OVERLAPPED must outlive the read: cancel it and wait for that.
    DWORD got = 0;
    ::CancelIoEx(readEnd.get(), &ov);
    ::GetOverlappedResult(readEnd.get(), &ov, &got, TRUE);
  }
  if (::WaitForSingleObject(process.get(), millisUntil(deadline)) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 5000);
    result.TimedOut = true;
  }
  DWORD code = 1;
  if (!::GetExitCodeProcess(process.get(), &code) || code == STILL_ACTIVE) code = 1;
  result.ExitCode = code;
  return result;
}

}  // namespace autostart
