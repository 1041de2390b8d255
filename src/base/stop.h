// The stop context: a cancellation flag that any thread may set once and others wait on,
// and the interception that turns the interrupt and termination signals into a stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace base {

// Copies share one flag. Stop() may be called any number of times from any thread.
class StopContext {
 public:
  StopContext();

  void Stop() const;
  bool Stopped() const;
  // Blocks until stopped.
  void Wait() const;
  // Blocks until stopped or until the time has passed; true when stopped.
  bool WaitFor(std::chrono::milliseconds limit) const;
  // Runs fn once when the context is stopped, on the thread that stops it (at once, on the
  // calling thread, when it is stopped already). fn must not call back into this context's
  // OnStop.
  void OnStop(std::function<void()> fn) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// While alive (and until Release), the interrupt and termination signals stop the context:
// SIGINT, SIGTERM and SIGHUP on Linux; on Windows the console control events and the C
// runtime's SIGINT and SIGTERM. One at a time per process. Release() gives the signals back their
// previous handling; it may be called from any thread, any number of times. The watcher
// thread ends in the destructor.
class SignalStop {
 public:
  explicit SignalStop(StopContext ctx);
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  void Release();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base
