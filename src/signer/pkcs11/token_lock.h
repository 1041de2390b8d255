// One signature at a time per token, with a deadline for whoever waits (the holder's dialog
// may keep the token for minutes).
#pragma once

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace signer::pkcs11 {

// Where a token sits: the module's place in the store's list and the slot.
using TokenPlace = std::pair<std::size_t, CK_SLOT_ID>;

class TokenLock {
 public:
  using Clock = std::chrono::steady_clock;

  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool held = false;
  };

  // The token held; the next waiter goes on when it is dropped.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    std::shared_ptr<State> state_;
  };

  // Waits while the token is held. Nothing when cancel fires or the deadline passes first.
  std::optional<Hold> forSignature(TokenPlace place, const std::stop_token& cancel, Clock::time_point deadline);

 private:
  std::shared_ptr<State> stateOf(TokenPlace place);

  std::mutex mu_;
  std::map<TokenPlace, std::shared_ptr<State>> tokens_;
};

}  // namespace signer::pkcs11
