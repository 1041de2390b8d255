// The handler threads: a pool with a ceiling and a bounded queue. While tasks run it keeps
// a thread free for the next one (starting another when a task takes the last free one, up
// to the ceiling); threads beyond its base leave once they have been free for a while. Also
// the one routine by which the engine joins the threads it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"

namespace http {

struct PoolLimits {
  std::size_t base = 1;     // threads kept when nothing runs
  std::size_t ceiling = 8;  // threads at most
  std::size_t queue = 64;   // tasks waiting for a thread at most
  // How long a thread beyond the base stays once it is free.
  std::chrono::milliseconds keepIdle{std::chrono::seconds(1)};
};

class Pool {
 public:
  using Task = std::function<void()>;
  // name is used in the one log line a task that throws gets.
  Pool(const char* name, PoolLimits limits, base::Logf logf = {});
  // Stops at once; threads still inside a task are let go and end with it. May run on one
  // of the pool's own threads (a task that held the last owner): that thread is let go too.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a task. False when the queue is full or the pool is stopping: the task is
  // dropped without running.
  bool Submit(Task task);
  // Stops taking tasks, drops those still waiting and waits until the limit for the running
  // ones. True when every thread has ended and been joined. Repeatable.
  bool Stop(std::chrono::milliseconds limit);

  std::size_t threads() const;  // started and not yet ended
  std::size_t running() const;  // inside a task
  std::size_t waiting() const;  // queued

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Joins each thread; the calling thread's own handle, and a thread that is not joinable,
// are let go instead (a thread cannot join itself; it is ending anyway).
void JoinAll(std::vector<std::thread> threads);

}  // namespace http
