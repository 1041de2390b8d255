// A scope guard: runs its function once when the scope it was made in ends, on every way
// out. For a single handle released by one call; an owner whose release follows a rule is a
// named class instead.
#pragma once

#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F release) : release_(std::move(release)) {}
  ~ScopeExit() { release_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F release_;
};

}  // namespace base
