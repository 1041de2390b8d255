// The sign sequence of the PKCS#11 store.
#include "signer/pkcs11/sign_sequence.h"

#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/format.h"
#include "certmeta/name_text.h"
#include "sign/sign.h"
#include "signer/pkcs11/calls.h"
#include "signer/pkcs11/texts.h"

namespace signer::pkcs11 {
namespace {

// Whether a private or public key object with that CKA_ID is in sight now.
base::Result<bool> keyInSight(const Session& s, const base::Bytes& id) {
  if (id.empty()) return false;
  for (const CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    auto found = findByClass(s, cls, &id, 1);
    if (!found) return base::Fail(std::move(found.error()));
    if (!found->empty()) return true;
  }
  return false;
}

// The dialog in its message-only form, on a thread of its own while a login waits on the
// reader's keypad (the login's call cannot be interrupted); closed when dropped, or as soon
// as the request is withdrawn.
class KeypadMessage {
 public:
  KeypadMessage(const PinPrompt& prompt, PinRequest request, const std::stop_token& cancel)
      : onCancel_(cancel, Close{close_}),
        shown_([&prompt, request = std::move(request), closed = close_.get_token()] {
          try {
            base::Consume(prompt(request, closed), "the message only informs: how it ends changes nothing");
          } catch (...) {
            // Out of memory while making the message: the login goes on without it.
          }
        }) {}
  KeypadMessage(const KeypadMessage&) = delete;
  KeypadMessage& operator=(const KeypadMessage&) = delete;
  ~KeypadMessage() { close_.request_stop(); }  // shown_ then waits for the dialog to be gone

 private:
  struct Close {
    std::stop_source source;
    void operator()() const { source.request_stop(); }
  };
  std::stop_source close_;
  std::stop_callback<Close> onCancel_;
  std::jthread shown_;
};

// One signature's way through the token, step by step.
class Sequence {
 public:
  Sequence(const Module& m, const TokenState& state, const SignRequest& request, const SignSetup& setup)
      : m_(m), state_(state), request_(request), setup_(setup), label_(state.info.label) {}

  base::Result<base::Bytes> run(const TokenCert& cert) {
    const CertObject& object = state_.object(cert);
    commonName_ = certmeta::CommonNameOf(object.cert->Subject());
    const crypto::RsaPublicKey* rsa = object.cert->Rsa();
    if (rsa == nullptr) return base::Fail(base::Errorf("token %q: the certificate's key is not an RSA key", label_));

    auto turn = setup_.lock.forSignature(state_.place, request_.cancel, TokenLock::Clock::now() + setup_.turnLimit);
    if (!turn) {
      if (cancelled()) return base::Fail(withdrawn());
      return base::Fail(base::Errorf("token %q is busy with another signature; try again", label_));
    }
    if (cancelled()) return base::Fail(withdrawn());

    // The token in the slot is still the one remembered, and the object still that certificate.
    auto info = tokenInfo(m_.fl, slot());
    if (!info) {
      if (base::Is(info.error(), ErrTokenGone)) return base::Fail(ErrStale);
      return base::Fail(base::Errorf("token %q: %w", label_, info.error()));
    }
    if (!state_.sameToken(*info)) return base::Fail(ErrStale);
    if (info->flags & CKF_USER_PIN_LOCKED) return base::Fail(lockedError(label_));
    auto session = Session::open(m_.fl, slot());
    if (!session) return base::Fail(base::Errorf("token %q: %w", label_, session.error()));
    if (!request_.fresh) {
      static constexpr CK_ATTRIBUTE_TYPE kValue[] = {CKA_VALUE};
      const std::size_t size[] = {object.valueSize};
      auto value = readAttributes(*session, object.handle, kValue, size);
      if (!value || !(*value)[0] || *(*value)[0] != object.cert->Der()) return base::Fail(ErrStale);
    }
    if (!cert.hasKey) {
      // The listing saw no key for it; one may have been added since.
      auto found = keyInSight(*session, object.id);
      if (!found) return base::Fail(base::Errorf("token %q: %w", label_, found.error()));
      if (!*found) return base::Fail(base::Errorf("token %q holds no private key for this certificate", label_));
    }

    // The dialog comes first, so that nothing is sent to the token while the user decides.
    const bool needsLogin = info->loginRequired();
    pinPad_ = info->pinPad();
    flags_ = info->flags;
    if (needsLogin && !pinPad_) {
      if (auto asked = askPin(); !asked) return base::Fail(std::move(asked.error()));
    }
    if (cancelled()) return base::Fail(withdrawn());  // answered, but no one waits for it

    std::optional<Login> login;
    if (needsLogin) {
      CK_RV rv = CKR_OK;
      auto made = [&] {
        const auto message = keypad(LoginStep::kUser);
        return Login::make(*session, pinText(), pinPad_, &rv);
      }();
      if (!made) return base::Fail(loginFailed(LoginStep::kUser, rv, made.error()));
      login.emplace(std::move(*made));
      if (cancelled()) return base::Fail(withdrawn());  // logged in, but no one waits for the signature
    }
    auto keys = findByClass(*session, CKO_PRIVATE_KEY, &object.id, 1);
    if (!keys) return base::Fail(base::Errorf("token %q: %w", label_, keys.error()));
    if (object.id.empty() || keys->empty()) {
      return base::Fail(base::Errorf("token %q holds no private key for this certificate%s", label_,
                                     needsLogin ? " (none was found after the login)" : ""));
    }
    const CK_OBJECT_HANDLE key = keys->front();
    // A key that checks the PIN again at every signature gets the same PIN after C_SignInit
    // (or asks the reader again); for any other the PIN is of no more use.
    auto always = alwaysAuthenticate(*session, key);
    if (!always) return base::Fail(base::Errorf("token %q: %w", label_, always.error()));
    keyLogin_ = *always;
    if (!keyLogin_) {
      pin_.clear();
    } else if (!needsLogin && !pinPad_) {
      if (auto asked = askPin(); !asked) return base::Fail(std::move(asked.error()));
    }
    if (cancelled()) return base::Fail(withdrawn());
    auto signature = signWithKey(*session, key, rsa->modulus.size());
    pin_.clear();
    if (login) {
      if (auto out = login->end(); !out) {
        setup_.logf("pkcs11: token %q: the login outlives the signature: %v", label_, out.error());
      }
    }
    return signature;
  }

 private:
  CK_SLOT_ID slot() const { return state_.place.second; }
  std::span<const char> pinText() const { return std::span(pin_.data(), pin_.size()); }

  // The PIN dialog for this signature, its answer kept in pin_.
  base::Status askPin() {
    auto entered =
        setup_.prompt(pinRequest(label_, commonName_, request_.origin, flags_, setup_.pinTimeout), request_.cancel);
    if (!entered) return base::Fail(promptFailed(entered.error()));
    if (entered->empty()) return base::Fail(emptyPinError(label_));
    pin_ = std::move(*entered);
    return {};
  }

  // For a login through the reader's keypad: the message that says so, shown until dropped.
  std::optional<KeypadMessage> keypad(LoginStep step) const {
    if (!pinPad_) return std::nullopt;
    return std::optional<KeypadMessage>(std::in_place, setup_.prompt,
                                        keypadMessage(label_, commonName_, request_.origin, step, setup_.pinTimeout),
                                        request_.cancel);
  }

  // The key's CKA_ALWAYS_AUTHENTICATE; false when the key does not say.
  static base::Result<bool> alwaysAuthenticate(const Session& s, CK_OBJECT_HANDLE key) {
    static constexpr CK_ATTRIBUTE_TYPE kAlways[] = {CKA_ALWAYS_AUTHENTICATE};
    static constexpr std::size_t kSize[] = {sizeof(CK_BBOOL)};
    auto read = readAttributes(s, key, kAlways, kSize);
    if (!read) return base::Fail(std::move(read.error()));
    const std::optional<base::Bytes>& value = (*read)[0];
    return value && value->size() == sizeof(CK_BBOOL) && (*value)[0] != CK_FALSE;
  }
  bool cancelled() const { return request_.cancel.stop_requested(); }

  base::Error withdrawn() const {
    setup_.logf("pkcs11: token %q: the request was withdrawn; nothing was signed", label_);
    return withdrawnError(label_);
  }

  base::Error promptFailed(const base::Error& e) const {
    if (base::Is(e, ErrPinWithdrawn) || cancelled()) return withdrawn();
    return promptError(label_, e, setup_.pinTimeout);
  }

  base::Error loginFailed(LoginStep step, CK_RV rv, const base::Error& e) const {
    CK_FLAGS after = 0;
    if (isWrongPin(rv)) {
      if (auto info = tokenInfo(m_.fl, slot())) after = info->flags;
    }
    return loginError(label_, step, rv, e, after);
  }

  // One signature with one mechanism; with the key's own login between C_SignInit and
  // C_Sign when it asks for one.
  struct Attempt {
    SignResult result;
    bool final = false;  // the key's login failed: no other path is tried
  };
  Attempt signOnce(const Session& s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, std::string_view name,
                   std::span<const std::uint8_t> input, std::size_t expected) const {
    CK_MECHANISM mechanism{type, nullptr, 0};
    if (const CK_RV rv = s.functions()->C_SignInit(s.get(), &mechanism, key); rv != CKR_OK) {
      return {{base::Fail(callError(base::Sprintf("C_SignInit (%s)", name), rv))}};
    }
    if (keyLogin_) {
      CK_RV rv = CKR_OK;
      const auto in = [&] {
        const auto message = keypad(LoginStep::kKey);
        return contextLogin(s, pinText(), pinPad_, &rv);
      }();
      if (!in) {
        // The operation is still active: the session's end ends it.
        return {{base::Fail(loginFailed(LoginStep::kKey, rv, in.error())), true}, true};
      }
      if (cancelled()) return {{base::Fail(withdrawn()), true}, true};  // the keypad answered too late
    }
    return {signInto(s, input, expected, base::Sprintf("C_Sign (%s)", name))};
  }

  // CKM_SHA1_RSA_PKCS over the digest where the token offers it, else CKM_RSA_PKCS over the
  // ready-made DigestInfo; the same signature either way. A first path that leaves its
  // operation running hands the second a session of its own (the login is the token's, not
  // the session's), and the first session's end ends that operation.
  base::Result<base::Bytes> signWithKey(const Session& session, CK_OBJECT_HANDLE key, std::size_t modulusSize) const {
    const std::span<const std::uint8_t> digest = request_.digest;
    int sha1 = state_.sha1Mechanism.load();
    if (sha1 < 0) {
      CK_MECHANISM_INFO mech{};
      sha1 = m_.fl->C_GetMechanismInfo(slot(), CKM_SHA1_RSA_PKCS, &mech) == CKR_OK && (mech.flags & CKF_SIGN) != 0;
      state_.sha1Mechanism.store(sha1);
    }
    std::optional<base::Error> path1Error;
    std::optional<Session> second;
    const Session* path2Session = &session;
    if (sha1 == 1) {
      Attempt attempt = signOnce(session, key, CKM_SHA1_RSA_PKCS, "CKM_SHA1_RSA_PKCS", digest, modulusSize);
      SignResult& path1 = attempt.result;
      if (path1.signature) {
        setup_.logf("pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS) token=%q%s", label_, keyLoginNote());
        return std::move(path1.signature);
      }
      if (attempt.final) return base::Fail(std::move(path1.signature.error()));
      path1Error = path1.signature.error();
      if (base::Is(*path1Error, ErrTokenGone)) return base::Fail(base::Errorf("token %q: %w", label_, *path1Error));
      if (path1.stillActive) {
        auto opened = Session::open(m_.fl, slot());
        if (!opened) {
          return base::Fail(base::Errorf("token %q: sign failed on both paths: path1=%v; path2=%w", label_,
                                         *path1Error, opened.error()));
        }
        second.emplace(std::move(*opened));
        path2Session = &*second;
      }
    }
    const auto digestInfo = sign::DigestInfoSHA1(digest);
    if (!digestInfo) return base::Fail(base::Errorf("token %q: %w", label_, digestInfo.error()));
    Attempt attempt = signOnce(*path2Session, key, CKM_RSA_PKCS, "CKM_RSA_PKCS", *digestInfo, modulusSize);
    SignResult& path2 = attempt.result;
    if (attempt.final) return base::Fail(std::move(path2.signature.error()));
    if (!path2.signature) {
      if (path1Error) {
        return base::Fail(base::Errorf("token %q: sign failed on both paths: path1=%v; path2=%w", label_, *path1Error,
                                       path2.signature.error()));
      }
      return base::Fail(base::Errorf("token %q: %w", label_, path2.signature.error()));
    }
    if (path1Error) {
      setup_.logf("pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=%q%s; path 1 refused: %v", label_,
                  keyLoginNote(), *path1Error);
    } else {
      setup_.logf("pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=%q%s; CKM_SHA1_RSA_PKCS not offered",
                  label_, keyLoginNote());
    }
    return std::move(path2.signature);
  }

  const char* keyLoginNote() const { return keyLogin_ ? " key-login=CKU_CONTEXT_SPECIFIC" : ""; }

  const Module& m_;
  const TokenState& state_;
  const SignRequest& request_;
  const SignSetup& setup_;
  const std::string& label_;
  std::string commonName_;  // the certificate's, for the dialogs
  CK_FLAGS flags_ = 0;     // the token's, read at the start of this signature
  bool pinPad_ = false;    // logins go through the reader's keypad
  bool keyLogin_ = false;  // the key asks for its own login before each signature
  SecretText pin_;         // wiped once no login needs it
};

}  // namespace

base::Result<base::Bytes> signOnToken(const Module& m, const TokenState& state, const TokenCert& cert,
                                      const SignRequest& request, const SignSetup& setup) {
  return Sequence(m, state, request, setup).run(cert);
}

}  // namespace signer::pkcs11
