// One holder at a time per token, with a deadline for whoever waits: a signature (its
// dialog may keep the token for minutes) or a walk of the token's objects (short). A login
// covers every session of the program on the token, so a walk that ran during a signature
// would see what only the login shows, and hold handles that end with the logout: the two
// never meet. A walk that finds a signature holding the token does not wait for it (the
// store answers from what it remembers); one that finds another walk does.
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
  enum class Purpose { kWalk, kSign };

  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Purpose> holder;  // empty: free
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

  // For a signature: waits while anyone holds the token. Nothing when cancel fires or the
  // deadline passes first.
  std::optional<Hold> forSignature(TokenPlace place, const std::stop_token& cancel, Clock::time_point deadline);

  // For a walk: waits while another walk holds the token, not while a signature does.
  // Nothing when a signature holds it, or when cancel fires or the deadline passes first.
  std::optional<Hold> forWalk(TokenPlace place, const std::stop_token& cancel, Clock::time_point deadline);

 private:
  std::shared_ptr<State> stateOf(TokenPlace place);

  std::mutex mu_;
  std::map<TokenPlace, std::shared_ptr<State>> tokens_;
};

}  // namespace signer::pkcs11
