// The listening socket the server is handed, and the process limits that bound how many
// connections it can hold at once (the open-file limit on POSIX systems).
#pragma once

#include <cstddef>
#include <cstdint>

namespace http {

// A bound, listening TCP socket. Closes it when dropped; movable, not copyable.
class Listener {
 public:
  Listener() noexcept = default;
  // Takes ownership of a listening socket (a file descriptor or a SOCKET).
  explicit Listener(std::uintptr_t handle) noexcept : handle_(handle) {}
  ~Listener();
  Listener(Listener&& other) noexcept : handle_(other.release()) {}
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  static constexpr std::uintptr_t kInvalid = ~std::uintptr_t{0};

  bool valid() const { return handle_ != kInvalid; }
  std::uintptr_t native_handle() const { return handle_; }
  // Gives up ownership without closing.
  std::uintptr_t release() noexcept {
    const std::uintptr_t h = handle_;
    handle_ = kInvalid;
    return h;
  }
  // The port of the bound address; 0 when it cannot be read.
  int port() const;

 private:
  std::uintptr_t handle_ = kInvalid;
};

// Raises this process's soft limit on open files to its hard limit where the system has
// one (Linux); does nothing elsewhere. Says nothing.
void RaiseOpenFileLimit();
// The number of connections held at once that the open-file limit leaves room for, with
// headroom for the store, the log file and token modules.
std::size_t DefaultConnectionCap();
// Marks an accepted socket so that child processes do not inherit it (close-on-exec on
// POSIX systems, not inheritable on Windows). Best effort: says nothing.
void KeepFromChildren(std::uintptr_t handle);
// Gives memory the allocator holds but no longer uses back to the system, where it can.
void ReturnFreeMemory();

}  // namespace http
