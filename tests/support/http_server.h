// Engine test fixtures: an HttpServer serving on a loopback port of the system's choosing
// on a thread of its own, a latch a test releases to let held handlers finish, and a store
// that only has a name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "http/server.h"
#include "signer/store.h"

namespace testsupport {

class ServerThread {
 public:
  explicit ServerThread(http::Handler handler, http::ServerOptions options = {});
  ServerThread(http::Handler handler, std::chrono::milliseconds headerTimeout)
      : ServerThread(std::move(handler), http::ServerOptions{.headerTimeout = headerTimeout}) {}
  // Shuts down (5 s) and joins.
  ~ServerThread();

  int port() const { return port_; }
  http::HttpServer& server() { return *server_; }
  // Waits for Serve to return and gives its result.
  base::Status Join();

 private:
  std::unique_ptr<http::HttpServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::optional<base::Status> result_;
};

// The options with the requests for path (every request when path is "*") placed on the
// blocking pool, where a test may hold their handlers; the rest run inline, which must not
// wait.
http::ServerOptions OnPool(std::string path, http::ServerOptions options = {});

// Open until Release; Wait blocks until then. Shared by tests and handler threads.
class Gate {
 public:
  void Release();
  void Wait();
  // Waits until n callers are inside Wait.
  void AwaitWaiters(int n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiters_ = 0;
};

class NamedStore : public signer::Store {
 public:
  explicit NamedStore(std::string name) : name_(std::move(name)) {}
  base::Result<std::vector<signer::Candidate>> Candidates() const override { return std::vector<signer::Candidate>{}; }
  std::string Name() const override { return name_; }
  base::Result<signer::Signature> Sign(std::string_view, std::span<const std::uint8_t>) const override {
    return base::Fail(signer::ErrNoCertificate);
  }

 private:
  std::string name_;
};

}  // namespace testsupport
