// A Windows handle with one owner: closed when the owner goes or takes another. Both values
// the API uses for "no handle" (nullptr from most calls, INVALID_HANDLE_VALUE from
// CreateFile and CreateNamedPipe) are held as none, so a failed call's result can be taken
// as it comes and tested with operator bool.
#pragma once

#include <windows.h>

#include <utility>

namespace base {

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }
  // Gives the handle up to a new owner.
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_;
};

}  // namespace base
