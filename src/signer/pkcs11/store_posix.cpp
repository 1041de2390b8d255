// The PKCS#11 store: the listing through the token walk and its memory; the signature, one
// at a time per token: the identity of the remembered token checked, the PIN dialog first
// (nothing is sent to the token while the user decides), then the login, the private key
// found by CKA_ID, and the two signing paths. A request whose cancel fires stops where it
// stands: no dialog, the dialog closed, no login, no signature.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "sign/sign.h"
#include "signer/pkcs11/calls.h"
#include "signer/pkcs11/modules.h"
#include "signer/pkcs11/pkcs11_store.h"
#include "signer/pkcs11/token_walk.h"

namespace signer {
namespace {

using namespace pkcs11;
using Clock = std::chrono::steady_clock;

std::string commonName(const crypto::Certificate& cert) {
  std::string cn;
  for (const crypto::Attribute& a : cert.Subject()) {
    if (a.oid == "2.5.4.3") cn = a.value;
  }
  return cn;
}

// One signature at a time per token. A request waiting for its turn gives up when its
// cancel fires or its limit passes.
class Turns {
 public:
  struct Turn {
    std::mutex mu;
    std::condition_variable_any cv;
    bool busy = false;
  };

  // Held while the owner signs; the next waiting request goes on when it is dropped.
  class Held {
   public:
    explicit Held(std::shared_ptr<Turn> turn) : turn_(std::move(turn)) {}
    Held(Held&&) noexcept = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (!turn_) return;
      {
        const std::lock_guard<std::mutex> guard(turn_->mu);
        turn_->busy = false;
      }
      turn_->cv.notify_all();
    }

   private:
    std::shared_ptr<Turn> turn_;
  };

  // The turn, or nullopt when cancel fired or the limit passed first.
  std::optional<Held> take(TokenPlace place, std::stop_token cancel, Clock::duration limit) {
    std::shared_ptr<Turn> turn;
    {
      const std::lock_guard<std::mutex> guard(mu_);
      auto& t = turns_[place];
      if (!t) t = std::make_shared<Turn>();
      turn = t;
    }
    std::unique_lock<std::mutex> lock(turn->mu);
    if (!turn->cv.wait_until(lock, cancel, Clock::now() + limit, [&] { return !turn->busy; })) return std::nullopt;
    turn->busy = true;
    return std::optional<Held>(Held(turn));
  }

 private:
  std::mutex mu_;
  std::map<TokenPlace, std::shared_ptr<Turn>> turns_;
};

// The error of a remembered token that is no longer what the memory says: walk afresh.
const base::Error errStale{"the token changed since it was read"};

// The largest signature a token may ask a buffer for (a 65536-bit modulus and then some).
constexpr CK_ULONG kMaxSignature = 16384;

using ModuleLoader = std::function<std::unique_ptr<Modules>(const base::Logf& logf)>;

class PKCS11Store final : public Store, public Logger {
 public:
  PKCS11Store(ModuleLoader load, PKCS11Config config)
      : load_(std::move(load)),
        logf_(std::move(config.logf)),
        prompt_(config.prompt ? std::move(config.prompt) : SystemPinPrompt()),
        pinTimeout_(config.pinTimeout),
        turnLimit_(config.turnLimit) {}

  std::string Name() const override { return "pkcs11"; }
  void SetLogf(base::Logf logf) override { logf_ = std::move(logf); }

  base::Result<std::vector<Candidate>> Candidates() const override {
    std::vector<Candidate> out;
    for (const TokenStatePtr& t : walkAll()) {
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
        (void)walkAll();
        walked = true;
        std::tie(state, cert) = memory_.find(thumbprint);
        continue;
      }
      auto signature = signOn(*state, *cert, digest, origin, cancel, walked);
      if (signature) return Signature{std::move(*signature), state->object(*cert).cert->Der()};
      const base::Error& e = signature.error();
      if (base::Is(e, ErrTokenGone) || e.SameAs(errStale)) memory_.forget(state->place);
      if (!e.SameAs(errStale)) return base::Fail(e);
      if (walked) {
        return base::Fail(base::Errorf("token %q changed during the signature; try again", state->info.label));
      }
      state = nullptr;
    }
  }

 private:
  // Walks every token of every module, remembering what it found; answers the tokens in
  // module and slot order. A module or token that fails is logged (once for the same
  // failure), forgotten and passed over.
  std::vector<TokenStatePtr> walkAll() const {
    std::vector<TokenStatePtr> out;
    const auto& modules = loaded().list();
    for (std::size_t i = 0; i < modules.size(); ++i) {
      const Module& m = modules[i];
      auto slots = slotsWithTokens(m.fl);
      if (!slots) {
        logOnce(base::Sprintf("pkcs11: module %s skipped: %v", m.name, slots.error()));
        memory_.keepOnly(i, {});
        continue;
      }
      memory_.keepOnly(i, *slots);
      for (const CK_SLOT_ID slot : *slots) {
        const TokenPlace place{i, slot};
        const TokenStatePtr before = memory_.get(place);
        auto walked = walkToken(m.fl, place, m.name, before.get());
        if (!walked) {
          logOnce(base::Sprintf("pkcs11: module %s slot %d skipped: %v", m.name, slot, walked.error()));
          memory_.forget(place);
          continue;
        }
        memory_.put(*walked);
        out.push_back(std::move(*walked));
      }
    }
    return out;
  }

  // One signature on a remembered token; errStale when the token or the object is no
  // longer what the memory says. fresh: the memory was read by this request, so the
  // certificate's value is not read again.
  base::Result<base::Bytes> signOn(const TokenState& state, const TokenCert& cert, std::span<const std::uint8_t> digest,
                                   std::string_view origin, const std::stop_token& cancel, bool fresh) const {
    const Module& m = loaded().list()[state.place.first];
    const CK_SLOT_ID slot = state.place.second;
    const CertObject& object = state.object(cert);
    const std::string& label = state.info.label;
    const crypto::RsaPublicKey* rsa = object.cert->Rsa();
    if (rsa == nullptr) return base::Fail(base::Errorf("token %q: the certificate's key is not an RSA key", label));

    auto turn = turns_.take(state.place, cancel, turnLimit_);
    if (!turn) {
      if (cancel.stop_requested()) return base::Fail(withdrawn(label));
      return base::Fail(base::Errorf("token %q is busy with another signature; try again", label));
    }
    if (cancel.stop_requested()) return base::Fail(withdrawn(label));

    // The token in the slot is still the one remembered, and the object still that certificate.
    auto info = tokenInfo(m.fl, slot);
    if (!info) {
      if (base::Is(info.error(), ErrTokenGone)) return base::Fail(errStale);
      return base::Fail(base::Errorf("token %q: %w", label, info.error()));
    }
    if (!state.sameToken(*info)) return base::Fail(errStale);
    if (info->flags & CKF_USER_PIN_LOCKED) return base::Fail(lockedError(label));
    auto session = Session::open(m.fl, slot);
    if (!session) return base::Fail(base::Errorf("token %q: %w", label, session.error()));
    if (!fresh) {
      static constexpr CK_ATTRIBUTE_TYPE kValue[] = {CKA_VALUE};
      const std::size_t size[] = {object.valueSize};
      auto value = readAttributes(*session, object.handle, kValue, size);
      if (!value || !(*value)[0] || *(*value)[0] != object.cert->Der()) return base::Fail(errStale);
    }
    if (!cert.hasKey) {
      // The listing saw no key for it; one may have been added since.
      auto found = keyInSight(*session, object.id);
      if (!found) return base::Fail(base::Errorf("token %q: %w", label, found.error()));
      if (!*found) return base::Fail(base::Errorf("token %q holds no private key for this certificate", label));
    }

    // The dialog comes first, so that nothing is sent to the token while the user decides.
    const bool needsLogin = info->loginRequired();
    const bool pinPad = info->pinPad();
    SecretText pin;
    if (needsLogin && !pinPad) {
      auto entered = prompt_(pinRequest(label, commonName(*object.cert), origin, info->flags), cancel);
      if (!entered) return base::Fail(promptError(label, entered.error(), cancel));
      if (entered->empty()) {
        return base::Fail(base::Error(
            base::Sprintf("token %q: no PIN was entered; nothing was sent to the token", label), ErrPinCancelled));
      }
      pin = std::move(*entered);
    }
    if (cancel.stop_requested()) return base::Fail(withdrawn(label));  // answered, but no one waits for it

    std::optional<Login> login;
    if (needsLogin) {
      CK_RV rv = CKR_OK;
      auto made = Login::make(*session, std::span(pin.data(), pin.size()), pinPad, &rv);
      pin.clear();
      if (!made) return base::Fail(loginError(m, slot, label, rv, made.error()));
      login.emplace(std::move(*made));
    }
    auto keys = findByClass(*session, CKO_PRIVATE_KEY, &object.id, 1);
    if (!keys) return base::Fail(base::Errorf("token %q: %w", label, keys.error()));
    if (object.id.empty() || keys->empty()) {
      return base::Fail(base::Errorf("token %q holds no private key for this certificate%s", label,
                                     needsLogin ? " (none was found after the login)" : ""));
    }
    if (cancel.stop_requested()) return base::Fail(withdrawn(label));
    return signWithKey(m, state, *session, keys->front(), digest, rsa->modulus.size());
  }

  // Whether a private or public key object with that CKA_ID is in sight now.
  static base::Result<bool> keyInSight(const Session& s, const base::Bytes& id) {
    if (id.empty()) return false;
    for (const CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      auto found = findByClass(s, cls, &id, 1);
      if (!found) return base::Fail(std::move(found.error()));
      if (!found->empty()) return true;
    }
    return false;
  }

  struct Attempt {
    base::Result<base::Bytes> signature;
    bool stillActive = false;  // the operation was left running (the token kept asking for more room)
  };

  // One signature with one mechanism, into a buffer of the modulus's size, so that one C_Sign
  // both signs and ends the operation; a token that asks for a larger buffer gets one.
  static Attempt signOnce(const Session& s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, std::string_view name,
                          std::span<const std::uint8_t> input, std::size_t expected) {
    CK_FUNCTION_LIST* fl = s.functions();
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_RV rv = fl->C_SignInit(s.get(), &mechanism, key);
    if (rv != CKR_OK) return {base::Fail(callError(base::Sprintf("C_SignInit (%s)", name), rv))};
    base::Bytes data(input.begin(), input.end());
    base::Bytes out(std::max<std::size_t>(expected, 64));
    CK_ULONG size = out.size();
    rv = fl->C_Sign(s.get(), data.data(), data.size(), out.data(), &size);
    if (rv == CKR_BUFFER_TOO_SMALL && size > out.size() && size <= kMaxSignature) {
      out.resize(size);
      rv = fl->C_Sign(s.get(), data.data(), data.size(), out.data(), &size);
    }
    const std::string call = base::Sprintf("C_Sign (%s)", name);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      return {base::Fail(base::Errorf("%s: the token asks for a buffer of %d bytes", call, size)), true};
    }
    if (rv != CKR_OK) return {base::Fail(callError(call, rv))};
    if (size == 0 || size > out.size()) {
      return {base::Fail(base::Errorf("%s: the token gave a signature of %d bytes", call, size))};
    }
    out.resize(size);
    return {std::move(out)};
  }

  // CKM_SHA1_RSA_PKCS over the digest where the token offers it, else CKM_RSA_PKCS over the
  // ready-made DigestInfo; the same signature either way. A first path that leaves its
  // operation running hands the second a session of its own (the login is the token's, not
  // the session's), and the first session's end ends that operation.
  base::Result<base::Bytes> signWithKey(const Module& m, const TokenState& state, const Session& session,
                                        CK_OBJECT_HANDLE key, std::span<const std::uint8_t> digest,
                                        std::size_t modulusSize) const {
    const std::string& label = state.info.label;
    int sha1 = state.sha1Mechanism.load();
    if (sha1 < 0) {
      CK_MECHANISM_INFO mech{};
      sha1 = m.fl->C_GetMechanismInfo(state.place.second, CKM_SHA1_RSA_PKCS, &mech) == CKR_OK &&
             (mech.flags & CKF_SIGN) != 0;
      state.sha1Mechanism.store(sha1);
    }
    std::optional<base::Error> path1Error;
    std::optional<Session> second;
    const Session* path2Session = &session;
    if (sha1 == 1) {
      Attempt path1 = signOnce(session, key, CKM_SHA1_RSA_PKCS, "CKM_SHA1_RSA_PKCS", digest, modulusSize);
      if (path1.signature) {
        logf_("pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS) token=%q", label);
        return std::move(path1.signature);
      }
      path1Error = path1.signature.error();
      if (base::Is(*path1Error, ErrTokenGone)) return base::Fail(base::Errorf("token %q: %w", label, *path1Error));
      if (path1.stillActive) {
        auto opened = Session::open(m.fl, state.place.second);
        if (!opened) {
          return base::Fail(base::Errorf("token %q: sign failed on both paths: path1=%v; path2=%w", label,
                                         *path1Error, opened.error()));
        }
        second.emplace(std::move(*opened));
        path2Session = &*second;
      }
    }
    const auto digestInfo = sign::DigestInfoSHA1(digest);
    if (!digestInfo) return base::Fail(base::Errorf("token %q: %w", label, digestInfo.error()));
    Attempt path2 = signOnce(*path2Session, key, CKM_RSA_PKCS, "CKM_RSA_PKCS", *digestInfo, modulusSize);
    if (!path2.signature) {
      if (path1Error) {
        return base::Fail(base::Errorf("token %q: sign failed on both paths: path1=%v; path2=%w", label, *path1Error,
                                       path2.signature.error()));
      }
      return base::Fail(base::Errorf("token %q: %w", label, path2.signature.error()));
    }
    if (path1Error) {
      logf_("pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=%q; path 1 refused: %v", label, *path1Error);
    } else {
      logf_("pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=%q; CKM_SHA1_RSA_PKCS not offered", label);
    }
    return std::move(path2.signature);
  }

  base::Error withdrawn(const std::string& label) const {
    logf_("pkcs11: token %q: the request was withdrawn; nothing was signed", label);
    return base::Error(base::Sprintf("token %q: the request was withdrawn; nothing was signed", label), ErrCancelled);
  }

  base::Error promptError(const std::string& label, const base::Error& e, const std::stop_token& cancel) const {
    if (base::Is(e, ErrPinWithdrawn) || cancel.stop_requested()) return withdrawn(label);
    if (base::Is(e, ErrPinCancelled)) {
      return base::Error(base::Sprintf("token %q: PIN entry was cancelled", label), ErrPinCancelled);
    }
    if (base::Is(e, ErrPinTimeout)) {
      return base::Error(base::Sprintf("token %q: the PIN dialog timed out after %d s; nothing was sent to the token",
                                       label, static_cast<long long>(pinTimeout_.count())),
                         ErrPinTimeout);
    }
    return base::Errorf("token %q: ask for the PIN: %w", label, e);
  }

  static base::Error lockedError(const std::string& label) {
    return base::Errorf("token %q: the PIN is locked; unblock it with the token's own tool", label);
  }

  static base::Error loginError(const Module& m, CK_SLOT_ID slot, const std::string& label, CK_RV rv,
                                const base::Error& e) {
    if (rv == CKR_PIN_LOCKED) return lockedError(label);
    if (rv != CKR_PIN_INCORRECT && rv != CKR_PIN_INVALID && rv != CKR_PIN_LEN_RANGE) {
      return base::Errorf("token %q: %w", label, e);
    }
    std::string tries;
    if (auto info = tokenInfo(m.fl, slot)) {
      if (info->flags & CKF_USER_PIN_LOCKED) {
        tries = "; the PIN is now locked";
      } else if (info->flags & CKF_USER_PIN_FINAL_TRY) {
        tries = "; one try remains before the PIN locks";
      } else if (info->flags & CKF_USER_PIN_COUNT_LOW) {
        tries = "; few tries remain before the PIN locks";
      }
    }
    return base::Errorf("token %q: wrong PIN%s", label, tries);
  }

  PinRequest pinRequest(const std::string& label, const std::string& cn, std::string_view origin,
                        CK_FLAGS flags) const {
    std::string desc = base::Sprintf("%s asks to sign with the certificate \"%s\" on the token \"%s\".\n\n",
                                     origin.empty() ? std::string("A page") : std::string(origin.substr(0, 200)), cn,
                                     label);
    desc += "Enter the token's PIN to allow this one signature.";
    if (flags & CKF_USER_PIN_FINAL_TRY) {
      desc += "\n\nOnly one try remains before the PIN locks.";
    } else if (flags & CKF_USER_PIN_COUNT_LOW) {
      desc += "\n\nFew tries remain before the PIN locks.";
    }
    return PinRequest{"TAVRO DSC Signer", std::move(desc), "PIN:", pinTimeout_};
  }

  void logOnce(const std::string& line) const {
    {
      const std::lock_guard<std::mutex> guard(mu_);
      if (!logged_.insert(line).second) return;
    }
    logf_("%s", line);
  }

  // The modules, loaded at the first request, so that start-up does not wait for the token
  // drivers and its own log lines come first.
  const Modules& loaded() const {
    std::call_once(loadOnce_, [this] { modules_ = load_(logf_); });
    return *modules_;
  }

  ModuleLoader load_;
  mutable std::once_flag loadOnce_;
  mutable std::unique_ptr<Modules> modules_;
  base::Logf logf_;
  PinPrompt prompt_;
  std::chrono::seconds pinTimeout_;
  std::chrono::milliseconds turnLimit_;
  mutable TokenMemory memory_;
  mutable Turns turns_;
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
  ModuleLoader handOver = [ready, path = config.modulePath](const base::Logf& logf) {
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
