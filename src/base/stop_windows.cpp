// The console control events and the C runtime's SIGINT and SIGTERM. Handlers only set an
// event; the watcher thread waits on it and stops the context.
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/stop.h"

namespace base {

namespace {

// Process-lifetime events: a handler may still run on the system's thread after the
// interception has ended, so they are never closed.
HANDLE signalEvent() {
  static const HANDLE h = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return h;
}
HANDLE quitEvent() {
  static const HANDLE h = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return h;
}
// Set when the watcher is torn down, so that a close or log-off handler can let the
// shutdown finish before the system ends the process.
HANDLE finishedEvent() {
  static const HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return h;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(signalEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process when this returns.
      ::SetEvent(signalEvent());
      ::WaitForSingleObject(finishedEvent(), 5000);
      return TRUE;
    default:
      return FALSE;
  }
}

extern "C" void onCrtSignal(int sig) {
  std::signal(sig, onCrtSignal);  // the runtime resets the handler before each call
  ::SetEvent(signalEvent());
}

}  // namespace

struct SignalStop::Impl {
  StopContext ctx;
  std::thread watcher;
  std::mutex mu;
  bool released = false;
  void (*oldInt)(int) = SIG_DFL;
  void (*oldTerm)(int) = SIG_DFL;

  void release() {
    std::lock_guard lock(mu);
    if (released) return;
    released = true;
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::signal(SIGINT, oldInt == SIG_ERR ? SIG_DFL : oldInt);
    std::signal(SIGTERM, oldTerm == SIG_ERR ? SIG_DFL : oldTerm);
  }
};

SignalStop::SignalStop(StopContext ctx) : impl_(std::make_shared<Impl>()) {
  impl_->ctx = ctx;
  Impl* impl = impl_.get();
  // Without the events, or the console handler, the signals keep their own handling: the
  // process still ends on them.
  const HANDLE events[] = {signalEvent(), quitEvent(), finishedEvent()};
  if (std::ranges::any_of(events, [](HANDLE h) { return h == nullptr || !::ResetEvent(h); }) ||
      !::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    impl->released = true;
    return;
  }
  impl->oldInt = std::signal(SIGINT, onCrtSignal);
  impl->oldTerm = std::signal(SIGTERM, onCrtSignal);

  impl->watcher = std::thread([impl] {
    const HANDLE events[2] = {quitEvent(), signalEvent()};
    for (;;) {
      const DWORD r = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) return;
      impl->release();
      impl->ctx.Stop();
    }
  });
  // Stopping the context by any means ends the interception.
  ctx.OnStop([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->release();
  });
}

SignalStop::~SignalStop() {
  impl_->release();
  ::SetEvent(quitEvent());
  if (impl_->watcher.joinable()) impl_->watcher.join();
  ::SetEvent(finishedEvent());
}

void SignalStop::Release() { impl_->release(); }

}  // namespace base
