// The per-token lock of the PKCS#11 store.
#include "signer/pkcs11/token_lock.h"

namespace signer::pkcs11 {

// A moved-from Hold has a null state_ and must not free the token. notify_all follows the unlock
// and wakes every waiter, because walks and signatures wait on different conditions.
TokenLock::Hold::~Hold() {
  if (!state_) return;
  {
    const std::lock_guard<std::mutex> guard(state_->mu);
    state_->holder.reset();
  }
  state_->cv.notify_all();
}

// Each place gets one State, made on first use and never removed, so every caller for that token
// shares the same mutex and condition.
std::shared_ptr<TokenLock::State> TokenLock::stateOf(TokenPlace place) {
  const std::lock_guard<std::mutex> guard(mu_);
  auto& s = tokens_[place];
  if (!s) s = std::make_shared<State>();
  return s;
}

std::optional<TokenLock::Hold> TokenLock::forSignature(TokenPlace place, const std::stop_token& cancel,
                                                        Clock::time_point deadline) {
  std::shared_ptr<State> s = stateOf(place);
  std::unique_lock<std::mutex> lock(s->mu);
  // With a stop_token, wait_until returns the predicate's value. It is false when cancel fires or
  // the deadline passes while the token is still held.
  if (!s->cv.wait_until(lock, cancel, deadline, [&] { return !s->holder; })) return std::nullopt;
  s->holder = Purpose::kSign;
  return std::optional<Hold>(Hold(s));
}

std::optional<TokenLock::Hold> TokenLock::forWalk(TokenPlace place, const std::stop_token& cancel,
                                                   Clock::time_point deadline) {
  std::shared_ptr<State> s = stateOf(place);
  std::unique_lock<std::mutex> lock(s->mu);
  const bool settled =
      s->cv.wait_until(lock, cancel, deadline, [&] { return !s->holder || *s->holder == Purpose::kSign; });
  if (!settled || s->holder) return std::nullopt;
  s->holder = Purpose::kWalk;
  return std::optional<Hold>(Hold(s));
}

}  // namespace signer::pkcs11
