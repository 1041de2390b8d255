/*
 * Runs an HttpServer on its own thread and provides the placement helper and the Gate latch used
 * to hold handlers.
 */
#include "support/http_server.h"

#include <gtest/gtest.h>

#include "host/bind.h"

namespace testsupport {

ServerThread::ServerThread(http::Handler handler, http::ServerOptions options)
    : server_(std::make_unique<http::HttpServer>(std::move(handler), std::move(options))) {
  // Port 0 lets the system pick a free loopback port. If listening fails, no thread starts, port
  // stays 0 and Join reports "not served".
  auto listener = host::listenLoopback(0);
  if (!listener) {
    ADD_FAILURE() << "listen: " << listener.error().Text(0);
    return;
  }
  port_ = listener->port();
  // The thread captures this, so the object must not move while serving; result_ is set once Serve
  // returns.
  thread_ = std::thread([this, l = std::move(*listener)]() mutable { result_ = server_->Serve(std::move(l)); });
}

ServerThread::~ServerThread() {
  (void)server_->Shutdown(std::chrono::seconds(5));  // the destructor cuts off what is left
  if (thread_.joinable()) thread_.join();
}

base::Status ServerThread::Join() {
  if (thread_.joinable()) thread_.join();
  return result_.value_or(base::Fail("not served"));
}

http::ServerOptions OnPool(std::string path, http::ServerOptions options) {
  options.placement = [path = std::move(path)](const http::Request& r) {
    // Only the named path, or every path for "*", goes to the blocking pool; everything else runs
    // inline.
    return path == "*" || r.path == path ? http::Runs::kBlocking : http::Runs::kInline;
  };
  return options;
}

void Gate::Release() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

void Gate::Wait() {
  std::unique_lock lock(mu_);
  // waiters_ is never decremented, so AwaitWaiters counts every caller that ever entered,
  // including those already let through.
  ++waiters_;
  // This notify wakes AwaitWaiters, which waits on the same condition variable.
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
}

void Gate::AwaitWaiters(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waiters_ >= n; });
}

}  // namespace testsupport
