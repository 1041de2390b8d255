// SIGINT, SIGTERM and SIGHUP (the terminal or session the agent ran in has gone) through a
// self-pipe: the handler only writes the signal number into a non-blocking pipe; the watcher
// thread reads it and stops the context.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/stop.h"

namespace base {

namespace {

std::atomic<int> g_wakeFd{-1};

extern "C" void onStopSignal(int signo) {
  const int saved = errno;
  const int fd = g_wakeFd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalStop::Impl {
  StopContext ctx;
  int fds[2] = {-1, -1};
  std::thread watcher;
  std::mutex mu;
  bool released = false;
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  struct sigaction oldHup {};

  void release() {
    std::lock_guard lock(mu);
    if (released) return;
    released = true;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
  }
};

SignalStop::SignalStop(StopContext ctx) : impl_(std::make_shared<Impl>()) {
  impl_->ctx = ctx;
  Impl* impl = impl_.get();
  if (::pipe2(impl->fds, O_CLOEXEC) != 0) {
    // Without a pipe the signals keep their default action: the process still ends on them.
    impl->released = true;
    return;
  }
  ::fcntl(impl->fds[1], F_SETFL, O_NONBLOCK);
  g_wakeFd.store(impl->fds[1]);

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl->oldInt);
  ::sigaction(SIGTERM, &sa, &impl->oldTerm);
  ::sigaction(SIGHUP, &sa, &impl->oldHup);

  impl->watcher = std::thread([impl] {
    for (;;) {
      unsigned char b = 0;
      const ssize_t n = ::read(impl->fds[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0: the destructor's wake-up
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
  if (impl_->watcher.joinable()) {
    const unsigned char quit = 0;
    while (::write(impl_->fds[1], &quit, 1) < 0 && errno == EINTR) {
    }
    impl_->watcher.join();
  }
  g_wakeFd.store(-1);
  for (int fd : impl_->fds) {
    if (fd >= 0) ::close(fd);
  }
}

void SignalStop::Release() { impl_->release(); }

}  // namespace base
