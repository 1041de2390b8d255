/*
 * Copies of a StopContext share one State, so Stop on any thread sets the flag that Stopped, Wait
 * and WaitFor read, and it runs the callbacks that OnStop queued.
 */
#include "base/stop.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

struct StopContext::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::vector<std::function<void()>> onStop;
};

StopContext::StopContext() : state_(std::make_shared<State>()) {}

void StopContext::Stop() const {
  // Callbacks run after the lock is released, so they may call Stopped or Stop again; a repeated
  // Stop returns at once, so each callback runs once.
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    callbacks.swap(state_->onStop);
  }
  state_->cv.notify_all();
  for (auto& fn : callbacks) fn();
}

bool StopContext::Stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

void StopContext::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->stopped; });
}

bool StopContext::WaitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->stopped; });
}

void StopContext::OnStop(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopped) {
      state_->onStop.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace base
