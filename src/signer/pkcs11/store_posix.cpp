// The PKCS#11 store: the listing through the token walk and its memory, and the signature
// on a remembered token (sign_sequence.h), walking once more when the token is not known yet
// or changed since it was read.
//
// A walk and a signature never meet on one token (token_lock.h). A walk that finds a
// signature on the token answers from what it remembers of it rather than wait: the
// signature's dialog may stay open for minutes, and the token's objects are what they were
// before its login (what a listing must show; a walk during the login would see the keys
// that only the login shows). The memory of that token stays as it is.
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "signer/pkcs11/calls.h"
#include "signer/pkcs11/modules.h"
#include "signer/pkcs11/pkcs11_store.h"
#include "signer/pkcs11/sign_sequence.h"
#include "signer/pkcs11/token_lock.h"
#include "signer/pkcs11/token_walk.h"

namespace signer {
namespace {

using namespace pkcs11;

class PKCS11Store final : public Store, public Logger {
 public:
  PKCS11Store(LazyModules::Loader load, PKCS11Config config)
      : modules_(std::move(load)),
        logf_(std::move(config.logf)),
        prompt_(config.prompt ? std::move(config.prompt) : SystemPinPrompt()),
        pinTimeout_(config.pinTimeout),
        turnLimit_(config.turnLimit) {}

  std::string Name() const override { return "pkcs11"; }
  void SetLogf(base::Logf logf) override { logf_ = std::move(logf); }

  base::Result<std::vector<Candidate>> Candidates() const override { return CandidatesFor({}); }

  base::Result<std::vector<Candidate>> CandidatesFor(std::stop_token cancel) const override {
    auto tokens = walkAll(cancel);
    if (!tokens) return base::Fail(std::move(tokens.error()));
    std::vector<Candidate> out;
    for (const TokenStatePtr& t : *tokens) {
      for (const TokenCert& c : t->certs) out.push_back(Candidate{t->object(c).cert, c.hasKey});
    }
    return out;
  }

  base::Result<Signature> Sign(std::string_view thumbprint, std::span<const std::uint8_t> digest) const override {
    return SignFor(thumbprint, digest, "", {});
  }

  base::Result<Signature> SignFor(std::string_view thumbprint, std::span<const std::uint8_t> digest,
                                  std::string_view origin, std::stop_token cancel) const override {
    if (digest.size() != 32) return base::Fail(ErrDigestLength);
    // The memory first; a token not seen yet, or changed since, is walked (once).
    bool walked = false;
    auto [state, cert] = memory_.find(thumbprint);
    for (;;) {
      if (!state) {
        if (walked) return base::Fail(ErrNoCertificate);
        if (auto read = walkAll(cancel); !read) {
          return base::Fail(base::Error("the request was withdrawn; nothing was signed", ErrCancelled));
        }
        walked = true;
        std::tie(state, cert) = memory_.find(thumbprint);
        continue;
      }
      const Module& m = loaded().list()[state->place.first];
      const SignRequest request{digest, origin, cancel, walked};
      auto signature = signOnToken(m, *state, *cert, request, {logf_, prompt_, pinTimeout_, turnLimit_, lock_});
      if (signature) return Signature{std::move(*signature), state->object(*cert).cert->Der()};
      const base::Error& e = signature.error();
      if (base::Is(e, ErrTokenGone) || e.SameAs(ErrStale)) memory_.forget(state->place);
      if (!e.SameAs(ErrStale)) return base::Fail(e);
      if (walked) {
        return base::Fail(base::Errorf("token %q changed during the signature; try again", state->info.label));
      }
      state = nullptr;
    }
  }

 private:
  // Walks every token of every module, remembering what it found; answers the tokens in
  // module and slot order. A module or token that fails is logged (once for the same
  // failure), forgotten and passed over; a token that a signature holds is answered from
  // memory. Stops, with an error that wraps ErrCancelled, once cancel fires.
  base::Result<std::vector<TokenStatePtr>> walkAll(const std::stop_token& cancel) const {
    std::vector<TokenStatePtr> out;
    const auto& modules = loaded().list();
    for (std::size_t i = 0; i < modules.size(); ++i) {
      const Module& m = modules[i];
      if (cancel.stop_requested()) return base::Fail(listingWithdrawn());
      auto slots = slotsWithTokens(m.fl);
      if (!slots) {
        logOnce(base::Sprintf("pkcs11: module %s skipped: %v", m.name, slots.error()));
        memory_.keepOnly(i, {});
        continue;
      }
      memory_.keepOnly(i, *slots);
      for (const CK_SLOT_ID slot : *slots) {
        if (cancel.stop_requested()) return base::Fail(listingWithdrawn());
        if (TokenStatePtr token = walkOne(m, {i, slot}, cancel)) out.push_back(std::move(token));
      }
    }
    return out;
  }

  // One token, in its turn: what the walk found, or what the store remembers of a token a
  // signature holds; null for a token that failed (or, on a cancel, none read yet).
  TokenStatePtr walkOne(const Module& m, TokenPlace place, const std::stop_token& cancel) const {
    const auto turn = lock_.forWalk(place, cancel, TokenLock::Clock::now() + turnLimit_);
    if (!turn) return memory_.get(place);
    const TokenStatePtr before = memory_.get(place);
    auto walked = walkToken(m.fl, place, m.name, before.get());
    if (!walked) {
      logOnce(base::Sprintf("pkcs11: module %s slot %d skipped: %v", m.name, place.second, walked.error()));
      memory_.forget(place);
      return nullptr;
    }
    memory_.put(*walked);
    return std::move(*walked);
  }

  base::Error listingWithdrawn() const {
    logf_("pkcs11: the request was withdrawn; the listing stopped");
    return base::Error("the request was withdrawn; the listing stopped", ErrCancelled);
  }

  void logOnce(const std::string& line) const {
    {
      const std::lock_guard<std::mutex> guard(mu_);
      if (!logged_.insert(line).second) return;
    }
    logf_("%s", line);
  }

  const Modules& loaded() const { return modules_.get(logf_); }

  LazyModules modules_;
  base::Logf logf_;
  PinPrompt prompt_;
  std::chrono::seconds pinTimeout_;
  std::chrono::milliseconds turnLimit_;
  mutable TokenMemory memory_;
  mutable TokenLock lock_;
  mutable std::mutex mu_;  // guards logged_
  mutable std::set<std::string> logged_;
};

}  // namespace

base::Result<std::shared_ptr<Store>> OpenPKCS11Store(PKCS11Config config) {
  if (config.modulePath.empty()) {
    return std::make_shared<PKCS11Store>(LoadRegisteredModules, std::move(config));
  }
  // The module named on the command line is loaded now: one that cannot start stops start-up.
  auto loaded = LoadModule(config.modulePath);
  if (!loaded) return base::Fail(std::move(loaded.error()));
  auto ready = std::make_shared<std::unique_ptr<Modules>>(std::move(*loaded));
  LazyModules::Loader handOver = [ready, path = config.modulePath](const base::Logf& logf) {
    logf("pkcs11: module in use: %s", path);
    return std::move(*ready);
  };
  return std::make_shared<PKCS11Store>(std::move(handOver), std::move(config));
}

std::shared_ptr<Store> OpenPKCS11StoreOver(std::function<std::unique_ptr<pkcs11::Modules>()> modules,
                                           PKCS11Config config) {
  return std::make_shared<PKCS11Store>([make = std::move(modules)](const base::Logf&) { return make(); },
                                       std::move(config));
}

}  // namespace signer
