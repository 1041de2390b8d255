// SIGINT, SIGTERM and SIGHUP (the terminal or session the agent ran in has gone) through a
// self-pipe: the handler only writes the signal number into a non-blocking pipe; the watcher
// thread reads it and stops the context.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iterator>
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

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct SignalStop::Impl {
  StopContext ctx;
  int fds[2] = {-1, -1};
  std::thread watcher;
  std::mutex mu;
  bool released = false;
  struct sigaction old[std::size(kStopSignals)] {};
  std::size_t installed = 0;  // how many of kStopSignals have our handler, in order

  void release() {
    std::lock_guard lock(mu);
    if (released) return;
    released = true;
    restore();
  }

  // The saved actions back. A saved action is always one sigaction takes; were it refused,
  // the default action is the next best: never our handler, which does nothing once the
  // pipe has gone.
  void restore() {
    for (; installed > 0; --installed) {
      const int signo = kStopSignals[installed - 1];
      if (::sigaction(signo, &old[installed - 1], nullptr) != 0) {
        [[maybe_unused]] const auto previous = std::signal(signo, SIG_DFL);
      }
    }
  }

  // Our handler for each signal; false, with none left installed, when one is refused.
  bool install() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (; installed < std::size(kStopSignals); ++installed) {
      if (::sigaction(kStopSignals[installed], &sa, &old[installed]) != 0) {
        restore();
        return false;
      }
    }
    return true;
  }
};

SignalStop::SignalStop(StopContext ctx) : impl_(std::make_shared<Impl>()) {
  impl_->ctx = ctx;
  Impl* impl = impl_.get();
  // Without the pipe, or without its write end made non-blocking (a signal handler must
  // never block), the signals keep their own handling: the process still ends on them.
  const bool piped = ::pipe2(impl->fds, O_CLOEXEC) == 0;
  if (!piped || ::fcntl(impl->fds[1], F_SETFL, O_NONBLOCK) != 0) {
    impl->released = true;
    return;
  }
  g_wakeFd.store(impl->fds[1]);
  if (!impl->install()) {
    impl->released = true;
    return;
  }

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
    // EAGAIN: the pipe is full, and the watcher is draining it.
    while (::write(impl_->fds[1], &quit, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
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
