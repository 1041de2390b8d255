// The listening socket the server is handed, the process limits that bound how many
// connections it can hold at once (the open-file limit on POSIX systems), and the few
// socket and memory calls that differ between the systems.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace http {

// A bound, listening TCP socket. Closes it when dropped; movable, not copyable.
class Listener {
 public:
  Listener() noexcept = default;
  // Takes ownership of a listening socket (a file descriptor or a SOCKET).
  explicit Listener(std::uintptr_t handle) noexcept : handle_(handle) {}
  ~Listener();
  Listener(Listener&& other) noexcept : handle_(other.release()) {}
  Listener& operator=(Listener&& other) noexcept {
    if (this != &other) {
      Listener dropped(release());
      handle_ = other.release();
    }
    return *this;
  }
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
// one (Linux); does nothing elsewhere. The system's refusal is the error.
base::Status RaiseOpenFileLimit();
// The number of connections held at once that the open-file limit leaves room for, with
// headroom for the store, the log file and token modules.
std::size_t DefaultConnectionCap();
// Marks an accepted socket so that child processes do not inherit it (close-on-exec on
// POSIX systems, not inheritable on Windows). False when the system refused.
[[nodiscard]] bool KeepFromChildren(std::uintptr_t handle);
// Gives memory the allocator holds but no longer uses back to the system, where it can.
void ReturnFreeMemory();

// A descriptor held in reserve (POSIX): when accepting fails for want of descriptors it is
// let go, so that one more connection can be taken and room made by closing another, then
// taken back. Windows counts no descriptors against sockets; there it holds nothing.
class SpareDescriptor {
 public:
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  bool held() const { return fd_ >= 0; }
  // Lets the descriptor go; false when none was held.
  bool Release();
  // Takes one again when none is held; false while the system has none to give.
  bool Retake();

 private:
  int fd_ = -1;
};

}  // namespace http
