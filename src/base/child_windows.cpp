/*
 * Starts a Windows child process that inherits only the handles chosen for it. Standard streams
 * not given go to the NUL device, and each given one is duplicated as an inheritable copy. A
 * process-thread attribute list then limits inheritance to exactly those handles. The returned
 * ChildProcess owns the process handle: End waits out a grace period, then calls TerminateProcess
 * and waits up to kTerminateWait, and the destructor and move assignment end a still-running child
 * at once.
 */
#include "base/child_windows.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/system_error.h"
#include "base/wide_windows.h"

namespace base {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a terminated child has to be gone.
constexpr std::chrono::milliseconds kTerminateWait = 5s;

Error callFailed(const char* call, DWORD code) { return Errorf("%s: %w", call, SystemError(code)); }

// Negative limits become 0, a look without waiting; -5ms gives 0. The upper bound keeps a huge
// limit below INFINITE (0xFFFFFFFF), so it cannot turn into an endless wait.
DWORD millis(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 0x7FFFFFFF));
}

// The attribute list that names the only handles the child inherits.
class InheritOnly {
 public:
  InheritOnly() = default;
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  // handles_ must outlive list_, because UpdateProcThreadAttribute keeps a pointer into its data
  // rather than a copy.
  Status Init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails by design: it asks for the size
    if (size == 0) return Fail(callFailed("InitializeProcThreadAttributeList", ::GetLastError()));
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return Fail(callFailed("InitializeProcThreadAttributeList", ::GetLastError()));
    }
    // list_ is set only once initialisation has succeeded, so the destructor deletes only a list
    // that was initialised, even when the update below fails.
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Fail(callFailed("UpdateProcThreadAttribute", ::GetLastError()));
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // read by the list until it is deleted
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// An inheritable copy of one of our handles, for the child's standard streams only.
Result<OwnedHandle> inheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Fail(callFailed("DuplicateHandle", ::GetLastError()));
  }
  return OwnedHandle(copy);
}

}  // namespace

Result<ChildProcess> StartChild(const ChildSpec& wanted) {
  SECURITY_ATTRIBUTES inheritable{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  OwnedHandle nul;
  // NUL is opened inheritable from the start, so it can go straight into the handle list without a
  // duplicate.
  if (wanted.in == nullptr || wanted.out == nullptr || wanted.err == nullptr) {
    nul.reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) return Fail(callFailed("CreateFile(NUL)", ::GetLastError()));
  }
  OwnedHandle copies[3];
  HANDLE stdio[3];
  std::vector<HANDLE> inherited;
  // NUL enters the list once, however many of the three streams use it.
  if (nul) inherited.push_back(nul.get());
  const HANDLE given[3] = {wanted.in, wanted.out, wanted.err};
  for (int i = 0; i < 3; ++i) {
    if (given[i] == nullptr) {
      stdio[i] = nul.get();
      continue;
    }
    // The caller's handle need not be inheritable: the child receives the copy. The copies close
    // when StartChild returns, after CreateProcessW has given the child its own.
    auto copy = inheritableCopy(given[i]);
    if (!copy) return Fail(std::move(copy.error()));
    copies[i] = std::move(*copy);
    stdio[i] = copies[i].get();
    inherited.push_back(stdio[i]);
  }
  InheritOnly inherit;
  if (auto made = inherit.Init(std::move(inherited)); !made) return Fail(std::move(made.error()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdio[0];
  si.StartupInfo.hStdOutput = stdio[1];
  si.StartupInfo.hStdError = stdio[2];
  si.lpAttributeList = inherit.get();
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (wanted.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  std::wstring line = Wide(wanted.commandLine);  // CreateProcessW may write into it
  PROCESS_INFORMATION pi{};
  // bInheritHandle TRUE is what lets the attribute list take effect; the list then narrows
  // inheritance to NUL and the copies. The extended STARTUPINFOEXW is passed through its first
  // member, with cb and EXTENDED_STARTUPINFO_PRESENT marking it as extended.
  if (!::CreateProcessW(Wide(wanted.program).c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return Fail(callFailed("CreateProcess", ::GetLastError()));
  }
  // Only the process handle is kept; the thread handle closes here.
  const OwnedHandle thread(pi.hThread);
  return ChildProcess(OwnedHandle(pi.hProcess));
}

// A child still running is terminated at once (grace 0) before the other's handle takes its place.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Consume(End(0ms), "a child replaced by another is ended; nobody is left to hear that it could not be");
    process_ = std::move(other.process_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Consume(End(0ms), "the owner has gone; nobody is left to hear that it could not be"); }

// A child that was let go, holding no handle, counts as ended.
Result<bool> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  if (!process_) return true;
  switch (::WaitForSingleObject(process_.get(), millis(limit))) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      return Fail(callFailed("WaitForSingleObject", ::GetLastError()));
  }
}

// End(0ms), for example, only looks once, then terminates with exit code 1 and waits up to 5 s for
// the process to be gone.
Status ChildProcess::End(std::chrono::milliseconds grace) {
  auto ended = WaitFor(grace);
  if (!ended) return Fail(std::move(ended.error()));
  if (*ended) return {};
  if (!::TerminateProcess(process_.get(), 1)) {
    const DWORD code = ::GetLastError();
    // Access is denied to a process that has just ended by itself.
    if (auto gone = WaitFor(0ms); gone && *gone) return {};
    return Fail(callFailed("TerminateProcess", code));
  }
  ended = WaitFor(kTerminateWait);
  if (!ended) return Fail(std::move(ended.error()));
  if (!*ended) return Fail("the terminated process did not end");
  return {};
}

// The zero-timeout wait keeps a running process's exit code from being reported, since
// GetExitCodeProcess also succeeds while a process still runs.
Result<std::uint32_t> ChildProcess::ExitCode() const {
  if (!process_) return Fail("the process was let go");
  if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return Fail("the process has not ended");
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_.get(), &code)) return Fail(callFailed("GetExitCodeProcess", ::GetLastError()));
  return code;
}

}  // namespace base
