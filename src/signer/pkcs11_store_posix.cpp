// The PKCS#11 store over libp11-kit: modules loaded once, slots, tokens and objects read
// afresh on every call; signing serialised per token, with a PIN dialog for every signature.
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "certmeta/certinfo.h"
#include "sign/sign.h"
#include "signer/pkcs11_modules.h"
#include "signer/pkcs11_store.h"

namespace signer {
namespace {

// A blank-padded fixed-width PKCS#11 text, trimmed.
std::string padded(const CK_UTF8CHAR* text, std::size_t size) {
  // Trailing blanks and NULs are trimmed. A 32-byte label "Work" plus 28 spaces gives "Work", and
  // an all-blank label gives "".
  std::string s(reinterpret_cast<const char*>(text), size);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// When the subject holds several common names, the loop keeps the last one. With none it returns
// "".
std::string commonName(const crypto::Certificate& cert) {
  std::string cn;
  for (const crypto::Attribute& a : cert.Subject()) {
    if (a.oid == "2.5.4.3") cn = a.value;
  }
  return cn;
}

// Owns one session handle and closes it on destruction. It cannot be copied, so the handle is
// closed exactly once.
class Session {
 public:
  Session(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE h) : fl_(fl), h_(h) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { fl_->C_CloseSession(h_); }
  CK_SESSION_HANDLE get() const { return h_; }

 private:
  CK_FUNCTION_LIST* fl_;
  CK_SESSION_HANDLE h_;
};

// A login that ends with the signature: no later request rides on it.
class Login {
 public:
  Login(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE h) : fl_(fl), h_(h) {}
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;
  // Logs out on destruction. In signOnToken the Login is declared after the Session, so it is
  // destroyed first and C_Logout runs while the session is still open.
  ~Login() { fl_->C_Logout(h_); }

 private:
  CK_FUNCTION_LIST* fl_;
  CK_SESSION_HANDLE h_;
};

base::Result<std::unique_ptr<Session>> openSession(CK_FUNCTION_LIST* fl, CK_SLOT_ID slot) {
  CK_SESSION_HANDLE h = 0;
  // Opened without CKF_RW_SESSION, so the session is read-only.
  const CK_RV rv = fl->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
  if (rv != CKR_OK) return base::Fail(base::Errorf("C_OpenSession: %s", rvText(rv)));
  return std::make_unique<Session>(fl, h);
}

// Collects handles in batches of 64 until a call returns none or fails. C_FindObjectsFinal runs in
// both cases so the search on the session is closed. An error mid-way discards the handles already
// gathered.
base::Result<std::vector<CK_OBJECT_HANDLE>> findObjects(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE s,
                                                         std::vector<CK_ATTRIBUTE> templ) {
  CK_RV rv = fl->C_FindObjectsInit(s, templ.data(), templ.size());
  if (rv != CKR_OK) return base::Fail(base::Errorf("C_FindObjectsInit: %s", rvText(rv)));
  std::vector<CK_OBJECT_HANDLE> out;
  for (;;) {
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    rv = fl->C_FindObjects(s, batch, 64, &n);
    if (rv != CKR_OK || n == 0) break;
    out.insert(out.end(), batch, batch + n);
  }
  fl->C_FindObjectsFinal(s);
  if (rv != CKR_OK) return base::Fail(base::Errorf("C_FindObjects: %s", rvText(rv)));
  return out;
}

// One attribute's bytes; nullopt when the object does not have it or hides it.
std::optional<base::Bytes> attribute(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                     CK_ATTRIBUTE_TYPE type) {
  // Two-call read: the first call, with a null buffer, reports the length.
  // CK_UNAVAILABLE_INFORMATION there means the attribute is missing or sensitive.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (fl->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::nullopt;
  }
  base::Bytes value(a.ulValueLen);
  a.pValue = value.data();
  if (fl->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return std::nullopt;
  // The second call may report a shorter length than the first, so the buffer is trimmed to it.
  value.resize(a.ulValueLen);
  return value;
}

// The CKA_ID of every object of a class.
base::Result<std::set<base::Bytes>> idsOf(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
  // An object whose CKA_ID cannot be read is skipped. The set merges identical IDs.
  auto found = findObjects(fl, s, {{CKA_CLASS, &cls, sizeof cls}});
  if (!found) return base::Fail(std::move(found.error()));
  std::set<base::Bytes> ids;
  for (CK_OBJECT_HANDLE o : *found) {
    if (auto id = attribute(fl, s, o, CKA_ID)) ids.insert(std::move(*id));
  }
  return ids;
}

struct TokenCert {
  crypto::CertPtr cert;
  base::Bytes id;
  bool hasKey = false;
};

struct Token {
  std::size_t module = 0;
  CK_SLOT_ID slot = 0;
  std::string label;
  std::vector<TokenCert> certs;
};

// Whether the token holds a key object of the class with that CKA_ID.
base::Result<bool> hasKeyWithId(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, base::Bytes id) {
  // An empty id matches only key objects whose CKA_ID is empty.
  auto found = findObjects(fl, s, {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}});
  if (!found) return base::Fail(std::move(found.error()));
  return !found->empty();
}

// Every parsable X.509 certificate object of the token in the slot (or, given a thumbprint,
// only the one with that thumbprint), with its key flag: a private-key object with the same
// CKA_ID, or, since a token may keep its private objects out of sight until a login, a
// public-key object with that CKA_ID.
base::Result<Token> readToken(const Module& m, std::size_t index, CK_SLOT_ID slot, std::string_view onlyThumbprint) {
  CK_TOKEN_INFO info{};
  if (const CK_RV rv = m.fl->C_GetTokenInfo(slot, &info); rv != CKR_OK) {
    return base::Fail(base::Errorf("C_GetTokenInfo: %s", rvText(rv)));
  }
  // A token that is not initialised returns with its label and no certificates, and no session is
  // opened.
  Token token{index, slot, padded(info.label, sizeof info.label), {}};
  if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) return token;  // a blank token holds nothing yet
  auto session = openSession(m.fl, slot);
  if (!session) return base::Fail(std::move(session.error()));
  const CK_SESSION_HANDLE s = (*session)->get();

  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  auto certs = findObjects(m.fl, s, {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}});
  if (!certs) return base::Fail(std::move(certs.error()));
  // A listing reads every key's CKA_ID once; a search for one certificate asks only for its own.
  std::set<base::Bytes> keyIds;
  // A listing reads each key CKA_ID once up front. A thumbprint search skips this and later asks
  // only about the matching certificate's CKA_ID.
  if (onlyThumbprint.empty()) {
    for (const CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      auto ids = idsOf(m.fl, s, cls);
      if (!ids) return base::Fail(std::move(ids.error()));
      keyIds.merge(*ids);
    }
  }

  for (CK_OBJECT_HANDLE o : *certs) {
    auto der = attribute(m.fl, s, o, CKA_VALUE);
    if (!der) continue;
    if (!onlyThumbprint.empty()) {
      // The thumbprint is compared as lowercase hex of the SHA-1 of the raw value, before parsing.
      // A value the hash rejects is passed over.
      const auto sum = crypto::Sha1(*der);
      if (!sum || base::HexLower(*sum) != onlyThumbprint) continue;
    }
    auto cert = crypto::Certificate::Parse(*der);
    if (!cert) continue;  // passed over, as in the other stores
    base::Bytes id = attribute(m.fl, s, o, CKA_ID).value_or(base::Bytes{});
    bool hasKey = false;
    // A certificate without a CKA_ID never gets the key flag, since the key search in signOnToken
    // goes by CKA_ID.
    if (id.empty()) {
      hasKey = false;
    } else if (onlyThumbprint.empty()) {
      hasKey = keyIds.contains(id);
    } else {
      for (const CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        auto found = hasKeyWithId(m.fl, s, cls, id);
        if (!found) return base::Fail(std::move(found.error()));
        // A private key is tried first. A public key with the same CKA_ID also sets the flag, and
        // the loop stops at the first hit.
        if ((hasKey = *found)) break;
      }
    }
    token.certs.push_back({std::move(*cert), std::move(id), hasKey});
    // A search wants one certificate, so the slot's walk stops at the first match.
    if (!onlyThumbprint.empty()) break;
  }
  return token;
}

// Makes the modules ready, logging what it loads and leaves out.
using ModuleLoader = std::function<std::unique_ptr<Modules>(const base::Logf& logf)>;

class PKCS11Store final : public Store, public Logger {
 public:
  PKCS11Store(ModuleLoader load, base::Logf logf, PinPrompt prompt)
      : load_(std::move(load)), logf_(std::move(logf)), prompt_(std::move(prompt)) {}

  std::string Name() const override { return "pkcs11"; }
  void SetLogf(base::Logf logf) override { logf_ = std::move(logf); }

  // The visit never asks to stop, so every token is walked. Failing modules and tokens are only
  // logged, so this always returns what was found.
  base::Result<std::vector<Candidate>> Candidates() const override {
    std::vector<Candidate> out;
    eachToken({}, [&](const Token& t) {
      for (const TokenCert& c : t.certs) out.push_back(Candidate{c.cert, c.hasKey});
      return false;
    });
    return out;
  }

  base::Result<Signature> Sign(std::string_view thumbprint, std::span<const std::uint8_t> digest) const override {
    return SignFor(thumbprint, digest, "", {});
  }

  base::Result<Signature> SignFor(std::string_view thumbprint, std::span<const std::uint8_t> digest,
                                  std::string_view origin, std::stop_token cancel) const override {
    (void)cancel;
    // A digest of any length but 32 bytes fails before any module is loaded or any token touched.
    if (digest.size() != 32) return base::Fail(ErrDigestLength);
    std::optional<Token> token;
    std::optional<TokenCert> match;
    eachToken(thumbprint, [&](const Token& t) {
      for (const TokenCert& c : t.certs) {
        if (certmeta::Thumbprint(*c.cert) == thumbprint) {
          // The Token passed to visit lives only for that call, so the match is copied out.
          token = t;
          match = c;
          return true;
        }
      }
      return false;
    });
    if (!match) return base::Fail(ErrNoCertificate);

    // One signature at a time per token: one dialog, one login.
    const std::lock_guard<std::mutex> serial(*tokenLock(token->module, token->slot));
    // The per-token mutex stays held through the PIN dialog and the signature. A second request
    // for the same token waits until both are over.
    auto signature = signOnToken(*token, *match, digest, origin);
    if (!signature) return base::Fail(std::move(signature.error()));
    return Signature{std::move(*signature), match->cert->Der()};
  }

 private:
  // Walks every token of every module (reading only the certificate of that thumbprint when
  // one is given); visit answers whether to stop. A module or token that fails is logged
  // (once for the same failure) and passed over.
  template <class Visit>
  void eachToken(std::string_view onlyThumbprint, Visit visit) const {
    const auto& modules = loaded().list();
    for (std::size_t i = 0; i < modules.size(); ++i) {
      const Module& m = modules[i];
      std::vector<CK_SLOT_ID> slots;
      CK_RV rv = CKR_OK;
      // The slot list is asked for twice: first its size, then its contents. A token plugged in
      // between the calls gives CKR_BUFFER_TOO_SMALL and a new try. After three such tries the
      // error is kept and the module is skipped.
      for (int attempt = 0; attempt < 3; ++attempt) {
        CK_ULONG n = 0;
        rv = m.fl->C_GetSlotList(CK_TRUE, nullptr, &n);
        if (rv != CKR_OK) break;
        slots.resize(n);
        rv = m.fl->C_GetSlotList(CK_TRUE, slots.data(), &n);
        if (rv == CKR_BUFFER_TOO_SMALL) continue;  // a token arrived between the two calls
        slots.resize(n);
        break;
      }
      if (rv != CKR_OK) {
        logOnce(base::Sprintf("pkcs11: module %s skipped: C_GetSlotList: %s", m.name, rvText(rv)));
        continue;
      }
      // A failing slot is logged once for that exact text and passed over, so one bad token does
      // not hide the others.
      for (const CK_SLOT_ID slot : slots) {
        auto token = readToken(m, i, slot, onlyThumbprint);
        if (!token) {
          logOnce(base::Sprintf("pkcs11: module %s slot %d skipped: %v", m.name, slot, token.error()));
          continue;
        }
        if (visit(*token)) return;
      }
    }
  }

  base::Result<base::Bytes> signOnToken(const Token& token, const TokenCert& match, std::span<const std::uint8_t> digest,
                                        std::string_view origin) const {
    const Module& m = loaded().list()[token.module];
    CK_TOKEN_INFO info{};
    // The token is read again because its flags may have changed since the walk. A locked PIN
    // stops here, before any dialog appears.
    if (const CK_RV rv = m.fl->C_GetTokenInfo(token.slot, &info); rv != CKR_OK) {
      return base::Fail(base::Errorf("token %q: %s", token.label, rvText(rv)));
    }
    if (info.flags & CKF_USER_PIN_LOCKED) return base::Fail(lockedError(token.label));

    if (!match.hasKey) return base::Fail(base::Errorf("token %q holds no private key for this certificate", token.label));

    // The dialog comes first, so that nothing on the token is held while the user decides.
    const bool needsLogin = (info.flags & CKF_LOGIN_REQUIRED) != 0;
    const bool pinPad = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    SecretText pin;
    // A PIN is asked for only when the token needs a login and has no keypad of its own. Otherwise
    // pin stays empty.
    if (needsLogin && !pinPad) {
      auto entered = prompt_(pinRequest(token.label, commonName(*match.cert), origin, info.flags));
      if (!entered) {
        if (base::Is(entered.error(), ErrPinCancelled)) {
          return base::Fail(base::Error(base::Sprintf("token %q: PIN entry was cancelled", token.label), ErrPinCancelled));
        }
        return base::Fail(base::Errorf("token %q: ask for the PIN: %w", token.label, entered.error()));
      }
      pin = std::move(*entered);
    }

    auto session = openSession(m.fl, token.slot);
    if (!session) return base::Fail(base::Errorf("token %q: %w", token.label, session.error()));
    const CK_SESSION_HANDLE s = (*session)->get();
    std::optional<Login> login;
    if (needsLogin) {
      // On a keypad reader the PIN pointer is null and its length 0, so the reader collects the
      // PIN itself.
      auto* pinBytes = pinPad ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
      const CK_ULONG pinLen = pinPad ? 0 : pin.size();
      CK_RV rv = m.fl->C_Login(s, CKU_USER, pinBytes, pinLen);
      // An earlier login on the token would carry the previous user's rights. It is ended and this
      // PIN is tried, so each signature is allowed by its own PIN.
      if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        // Someone else's login is never reused: end it and log in with this PIN.
        m.fl->C_Logout(s);
        rv = m.fl->C_Login(s, CKU_USER, pinBytes, pinLen);
      }
      // The PIN is cleared once C_Login has had it, whether the login worked or not.
      pin.clear();
      if (rv != CKR_OK) return base::Fail(loginError(m, token, rv));
      // The Login is made only after a successful login, so C_Logout never runs for a failed one.
      login.emplace(m.fl, s);
    }

    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    base::Bytes id = match.id;
    // The key is looked up after the login, because a token may hide its private keys until then.
    // The first match is used.
    auto keys = findObjects(m.fl, s, {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id.data(), id.size()}});
    if (!keys) return base::Fail(base::Errorf("token %q: %w", token.label, keys.error()));
    // An empty CKA_ID is refused even when the search found keys, so a key without an ID is never
    // picked by mistake.
    if (keys->empty() || id.empty()) {
      return base::Fail(base::Errorf("token %q holds no private key for this certificate", token.label));
    }
    return signWithKey(m, token, s, keys->front(), digest);
  }

  // CKM_SHA1_RSA_PKCS over the digest where the token offers it, else CKM_RSA_PKCS over the
  // ready-made DigestInfo; the same signature either way.
  base::Result<base::Bytes> signWithKey(const Module& m, const Token& token, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key,
                                        std::span<const std::uint8_t> digest) const {
    CK_MECHANISM_INFO mech{};
    // Path 1 is tried only when the mechanism is listed with CKF_SIGN. A refusal there falls
    // through to path 2, and both errors are kept for the message.
    const bool offered =
        m.fl->C_GetMechanismInfo(token.slot, CKM_SHA1_RSA_PKCS, &mech) == CKR_OK && (mech.flags & CKF_SIGN) != 0;
    std::optional<base::Error> path1Error;
    if (offered) {
      auto path1 = signOnce(m.fl, s, key, CKM_SHA1_RSA_PKCS, digest);
      if (path1) {
        logf_("pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS) token=%q", token.label);
        return path1;
      }
      path1Error = path1.error();
    }
    const auto digestInfo = sign::DigestInfoSHA1(digest);
    if (!digestInfo) return base::Fail(base::Errorf("token %q: %w", token.label, digestInfo.error()));
    auto path2 = signOnce(m.fl, s, key, CKM_RSA_PKCS, *digestInfo);
    if (!path2) {
      if (path1Error) {
        return base::Fail(base::Errorf("token %q: sign failed on both paths: path1=%v; path2=%w", token.label,
                                       *path1Error, path2.error()));
      }
      return base::Fail(base::Errorf("token %q: %w", token.label, path2.error()));
    }
    if (path1Error) {
      logf_("pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=%q; path 1 refused: %v", token.label,
            *path1Error);
    } else {
      logf_("pkcs11 sign path=2 (CKM_RSA_PKCS over the DigestInfo) token=%q; CKM_SHA1_RSA_PKCS not offered",
            token.label);
    }
    return path2;
  }

  static base::Result<base::Bytes> signOnce(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key,
                                            CK_MECHANISM_TYPE type, std::span<const std::uint8_t> input) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    CK_RV rv = fl->C_SignInit(s, &mechanism, key);
    if (rv != CKR_OK) return base::Fail(base::Errorf("C_SignInit: %s", rvText(rv)));
    // The input is copied into its own buffer because C_Sign takes a non-const pointer.
    base::Bytes data(input.begin(), input.end());
    CK_ULONG size = 0;
    // First call with a null output gets the signature length. A reported length of 0 counts as
    // failure.
    rv = fl->C_Sign(s, data.data(), data.size(), nullptr, &size);
    if (rv != CKR_OK || size == 0) return base::Fail(base::Errorf("C_Sign sizing: %s", rvText(rv)));
    base::Bytes out(size);
    rv = fl->C_Sign(s, data.data(), data.size(), out.data(), &size);
    if (rv != CKR_OK) return base::Fail(base::Errorf("C_Sign: %s", rvText(rv)));
    // The second call may report a shorter signature than the first, so the buffer is trimmed.
    out.resize(size);
    return out;
  }

  static base::Error lockedError(const std::string& label) {
    return base::Errorf("token %q: the PIN is locked; unblock it with the token's own tool", label);
  }

  base::Error loginError(const Module& m, const Token& token, CK_RV rv) const {
    if (rv == CKR_PIN_LOCKED) return lockedError(token.label);
    // CKR_PIN_LEN_RANGE is treated as a wrong PIN along with the other two codes. Any other
    // failure reports its raw return value.
    if (rv != CKR_PIN_INCORRECT && rv != CKR_PIN_INVALID && rv != CKR_PIN_LEN_RANGE) {
      return base::Errorf("token %q: C_Login: %s", token.label, rvText(rv));
    }
    CK_TOKEN_INFO info{};
    std::string tries;
    // The flags are read again after the failed login to tell how many tries remain. If that read
    // fails, the text gives no count.
    if (m.fl->C_GetTokenInfo(token.slot, &info) == CKR_OK) {
      if (info.flags & CKF_USER_PIN_LOCKED) {
        tries = "; the PIN is now locked";
      } else if (info.flags & CKF_USER_PIN_FINAL_TRY) {
        tries = "; one try remains before the PIN locks";
      } else if (info.flags & CKF_USER_PIN_COUNT_LOW) {
        tries = "; few tries remain before the PIN locks";
      }
    }
    return base::Errorf("token %q: wrong PIN%s", token.label, tries);
  }

  static PinRequest pinRequest(const std::string& label, const std::string& cn, std::string_view origin,
                               CK_FLAGS flags) {
    // An empty origin reads "A page", and a longer one is cut to 200 bytes. FINAL_TRY is tested
    // before COUNT_LOW, so only the stronger warning shows.
    std::string desc = base::Sprintf("%s asks to sign with the certificate \"%s\" on the token \"%s\".\n\n",
                                     origin.empty() ? std::string("A page") : std::string(origin.substr(0, 200)), cn,
                                     label);
    desc += "Enter the token's PIN to allow this one signature.";
    if (flags & CKF_USER_PIN_FINAL_TRY) {
      desc += "\n\nOnly one try remains before the PIN locks.";
    } else if (flags & CKF_USER_PIN_COUNT_LOW) {
      desc += "\n\nFew tries remain before the PIN locks.";
    }
    return PinRequest{"TAVRO DSC Signer", std::move(desc), "PIN:"};
  }

  // One mutex per module and slot, made on first use and never removed. It is handed out as a
  // shared_ptr so it stays valid after mu_ is released.
  std::shared_ptr<std::mutex> tokenLock(std::size_t module, CK_SLOT_ID slot) const {
    const std::lock_guard<std::mutex> guard(mu_);
    auto& lock = tokenLocks_[{module, slot}];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
  }

  void logOnce(const std::string& line) const {
    {
      const std::lock_guard<std::mutex> guard(mu_);
      // The same text is logged only once. logf_ is called after mu_ is released, so a slow logger
      // does not block the table lookups.
      if (!logged_.insert(line).second) return;
    }
    logf_("%s", line);
  }

  // The modules, loaded at the first request, so that start-up does not wait for the token
  // drivers and its own log lines come first.
  const Modules& loaded() const {
    // call_once runs the loader at most once, even when requests arrive together. Every later call
    // uses the same modules.
    std::call_once(loadOnce_, [this] { modules_ = load_(logf_); });
    return *modules_;
  }

  ModuleLoader load_;
  mutable std::once_flag loadOnce_;
  // mutable because the modules are loaded from const methods on first use.
  mutable std::unique_ptr<Modules> modules_;
  base::Logf logf_;
  PinPrompt prompt_;
  mutable std::mutex mu_;  // guards the two tables below
  // Keyed by the module's index in the loaded list and the slot ID.
  mutable std::map<std::pair<std::size_t, CK_SLOT_ID>, std::shared_ptr<std::mutex>> tokenLocks_;
  // Every distinct skip line is kept for the life of the store.
  mutable std::set<std::string> logged_;
};

}  // namespace

base::Result<std::shared_ptr<Store>> OpenPKCS11Store(PKCS11Config config) {
  // Without a prompt, the system PIN prompt is used.
  if (!config.prompt) config.prompt = SystemPinPrompt();
  if (config.modulePath.empty()) {
    // Without a module path, the registered modules are loaded later, at the first request.
    return std::make_shared<PKCS11Store>(LoadRegisteredModules, std::move(config.logf), std::move(config.prompt));
  }
  // The module named on the command line is loaded now: one that cannot start stops start-up.
  auto loaded = LoadModule(config.modulePath);
  if (!loaded) return base::Fail(std::move(loaded.error()));
  // The module is held in a shared_ptr because std::function needs a copyable callable. The lambda
  // moves it out on its single call under call_once.
  auto ready = std::make_shared<std::unique_ptr<Modules>>(std::move(*loaded));
  ModuleLoader handOver = [ready, path = config.modulePath](const base::Logf& logf) {
    logf("pkcs11: module in use: %s", path);
    return std::move(*ready);
  };
  return std::make_shared<PKCS11Store>(std::move(handOver), std::move(config.logf), std::move(config.prompt));
}

}  // namespace signer
