// Threads take tasks from one queue under one lock. A thread's handle stays in the pool's
// table while it runs; a thread that leaves moves its own handle to a list that the next
// start or the stop joins, so none is left detached while the pool can still join it. The
// state outlives the pool while a thread uses it; whatever handles are left when it goes
// belong to threads that are ending, and are let go.
#include "http/pool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

struct Pool::State {
  const char* name;
  PoolLimits limits;
  base::Logf logf;

  mutable std::mutex mu;
  std::condition_variable cv;    // tasks arrive, stop
  std::condition_variable done;  // a thread ended
  std::deque<Task> queue;
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::thread> finished;
  std::uint64_t next = 0;
  std::size_t idle = 0;
  bool stopping = false;
  bool faultLogged = false;

  // The last owner is a thread of the pool (its task held the pool, or the pool had been let
  // go while it ran): it cannot join itself, and the others have left their loop already.
  ~State() {
    for (auto& [number, t] : threads) {
      if (t.joinable()) t.detach();
    }
    for (auto& t : finished) {
      if (t.joinable()) t.detach();
    }
  }

  // mu held. False when no thread could be had (the running ones go on).
  bool StartLocked(const std::shared_ptr<State>& self) {
    if (stopping || threads.size() >= limits.ceiling) return false;
    const std::uint64_t number = next++;
    try {
      threads.emplace(number, std::thread([self, number] { self->Run(self, number); }));
    } catch (const std::exception&) {
      return false;
    }
    ++idle;
    return true;
  }

  void RunTask(Task& task) {
    try {
      task();
    } catch (const std::exception& e) {
      Fault(e.what());
    } catch (...) {
      Fault("unknown exception");
    }
  }

  void Fault(const char* what) {
    {
      std::lock_guard lock(mu);
      if (std::exchange(faultLogged, true)) return;
    }
    try {
      logf("http: a task of the %s pool failed: %s (later ones are not logged)", name, what);
    } catch (...) {
      // a log sink that fails loses its line
    }
  }

  void Run(const std::shared_ptr<State>& self, std::uint64_t number) {
    std::unique_lock lock(mu);
    for (;;) {
      if (stopping) break;
      if (!queue.empty()) {
        Task task = std::move(queue.front());
        queue.pop_front();
        --idle;
        // The last free thread took it: another keeps the place free for the next task.
        if (idle == 0) StartLocked(self);
        lock.unlock();
        RunTask(task);
        task = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
        ++idle;
        continue;
      }
      if (threads.size() > limits.base) {
        const bool woken = cv.wait_for(lock, limits.keepIdle, [&] { return stopping || !queue.empty(); });
        if (!woken && threads.size() > limits.base) break;
        continue;
      }
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
    }
    --idle;
    if (auto it = threads.find(number); it != threads.end()) {
      finished.push_back(std::move(it->second));
      threads.erase(it);
    }
    done.notify_all();
  }

};

void JoinAll(std::vector<std::thread> threads) {
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    if (t.joinable()) t.detach();
  }
}

Pool::Pool(const char* name, PoolLimits limits, base::Logf logf) : state_(std::make_shared<State>()) {
  state_->name = name;
  state_->limits = limits;
  if (state_->limits.ceiling == 0) state_->limits.ceiling = 1;
  state_->logf = std::move(logf);
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < state_->limits.base; ++i) state_->StartLocked(state_);
}

Pool::~Pool() {
  if (Stop(std::chrono::milliseconds(0))) return;
  std::vector<std::thread> done;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [number, t] : state_->threads) t.detach();  // each holds the state it uses
    state_->threads.clear();
    done.swap(state_->finished);  // those that ended since the stop looked
  }
  JoinAll(std::move(done));
}

bool Pool::Submit(Task task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->queue.size() >= state_->limits.queue) return false;
    state_->queue.push_back(std::move(task));
    if (state_->queue.size() > state_->idle) {
      done.swap(state_->finished);
      state_->StartLocked(state_);
    }
  }
  state_->cv.notify_one();
  JoinAll(std::move(done));
  return true;
}

bool Pool::Stop(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::deque<Task> dropped;
  std::vector<std::thread> done;
  bool ended = false;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->cv.notify_all();
    // A stop from inside a task does not wait for its own thread.
    const auto self = std::this_thread::get_id();
    auto others = [&] {
      for (const auto& [number, t] : state_->threads) {
        if (t.get_id() != self) return true;
      }
      return false;
    };
    ended = state_->done.wait_until(lock, deadline, [&] { return !others(); });
    done.swap(state_->finished);
  }
  dropped.clear();
  JoinAll(std::move(done));
  return ended;
}

std::size_t Pool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size();
}

std::size_t Pool::running() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size() - state_->idle;
}

std::size_t Pool::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace http
