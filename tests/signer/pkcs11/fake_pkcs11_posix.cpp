// The scripted PKCS#11 module.
#include "fake_pkcs11.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace fakep11 {

namespace {

// The module the entry points answer for. The plain C function pointers in a CK_FUNCTION_LIST
// carry no object, so every entry reaches its Module through this pointer. The constructor sets
// it, and that same module's destructor clears it.
Module* g_current = nullptr;

Module& current() { return *g_current; }

// Fills a fixed-width text field of a PKCS#11 info structure in the standard's layout:
// blank-padded, with no terminating NUL. Text longer than the field is cut at N bytes, e.g. a
// 40-byte label in a 32-byte field keeps its first 32.
template <std::size_t N>
void pad(CK_UTF8CHAR (&field)[N], std::string_view text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// RSASSA-PKCS1-v1_5: over SHA-1 of data for CKM_SHA1_RSA_PKCS, over data as it stands (a
// ready DigestInfo) for CKM_RSA_PKCS.
std::optional<base::Bytes> rsaSign(const std::string& pem, CK_MECHANISM_TYPE mech, const base::Bytes& data) {
  // The key is read afresh from PEM at every signature. A PEM that does not parse (an empty
  // keyPem, for one) yields nullopt, which C_Sign turns into CKR_FUNCTION_FAILED.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                 EVP_PKEY_CTX_free);
  base::Bytes input = data;
  // For the hashed mechanism the module digests the data itself; 20 bytes is the SHA-1 output
  // size. Setting the signature digest below makes OpenSSL wrap those bytes in a DigestInfo before
  // padding, while for CKM_RSA_PKCS no digest is set and the caller's bytes are padded as they
  // stand.
  if (mech == CKM_SHA1_RSA_PKCS) {
    input.resize(20);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), input.data(), &len, EVP_sha1(), nullptr);
  }
  // The first EVP_PKEY_sign, with a null output, only asks for the signature's length, which sizes
  // the buffer for the second.
  std::size_t size = 0;
  if (EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      (mech == CKM_SHA1_RSA_PKCS && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0) ||
      EVP_PKEY_sign(ctx.get(), nullptr, &size, input.data(), input.size()) <= 0) {
    return std::nullopt;
  }
  base::Bytes out(size);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &size, input.data(), input.size()) <= 0) return std::nullopt;
  out.resize(size);
  return out;
}

// Template matching for C_FindObjectsInit. Every attribute must match, so an empty template
// matches every object. Any attribute type other than these three matches none, e.g. a template
// that also names CKA_TOKEN finds nothing.
bool matches(const Object& o, std::span<const CK_ATTRIBUTE> templ) {
  for (const CK_ATTRIBUTE& a : templ) {
    const auto* bytes = static_cast<const std::uint8_t*>(a.pValue);
    switch (a.type) {
      case CKA_CLASS:
        if (a.ulValueLen != sizeof(CK_OBJECT_CLASS) || *static_cast<const CK_OBJECT_CLASS*>(a.pValue) != o.cls) {
          return false;
        }
        break;
      case CKA_CERTIFICATE_TYPE:
        if (o.cls != CKO_CERTIFICATE || *static_cast<const CK_CERTIFICATE_TYPE*>(a.pValue) != CKC_X_509) return false;
        break;
      case CKA_ID:
        // CKA_ID compares byte for byte, so an object with no ID matches only an empty ID in the
        // template.
        if (base::Bytes(bytes, bytes + a.ulValueLen) != o.id) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// The CK_FUNCTION_LIST entries: each counts itself, lets the script answer, then acts.
struct Module::Calls {
// The gate is passed before the lock, so a call held there leaves the module free for the test's
// other calls. The call is then counted and `before` runs, and only after that may a scripted
// answer replace it, so a scripted call is still counted. `m` stays in scope for the rest of the
// entry.
#define TAVRO_ENTER(name)                                 \
  Module& m = current();                                  \
  m.gate.Pass(name);                                      \
  const std::lock_guard<std::recursive_mutex> lock(m.mu_); \
  m.enter(name);                                          \
  if (auto rv = m.scripted(name)) return *rv

  static CK_RV Initialize(void*) {
    TAVRO_ENTER("C_Initialize");
    return CKR_OK;
  }
  static CK_RV Finalize(void*) {
    TAVRO_ENTER("C_Finalize");
    return CKR_OK;
  }
  static CK_RV GetInfo(CK_INFO* info) {
    TAVRO_ENTER("C_GetInfo");
    std::memset(info, ' ', sizeof *info);
    info->cryptokiVersion = {2, 40};
    info->libraryVersion = {1, 0};
    info->flags = 0;
    return CKR_OK;
  }
  // The usual two-call pattern: a null list gets the count, and a too-small one gets the count and
  // CKR_BUFFER_TOO_SMALL. With present true only slots holding a token are listed, e.g. slot 0
  // with a token and slot 1 empty give one id; false gives both.
  static CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
    TAVRO_ENTER("C_GetSlotList");
    std::vector<CK_SLOT_ID> ids;
    for (const Slot& s : m.slots) {
      if (!present || s.token) ids.push_back(s.id);
    }
    if (list == nullptr) {
      *count = ids.size();
      return CKR_OK;
    }
    if (*count < ids.size()) {
      *count = ids.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
  }
  static CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    TAVRO_ENTER("C_GetTokenInfo");
    Token* t = m.TokenIn(slot);
    // A slot that does not exist answers CKR_SLOT_ID_INVALID; an empty one answers
    // CKR_TOKEN_NOT_PRESENT.
    if (m.slotOf(slot) == nullptr) return CKR_SLOT_ID_INVALID;
    if (t == nullptr) return CKR_TOKEN_NOT_PRESENT;
    std::memset(info, 0, sizeof *info);
    pad(info->label, t->label);
    pad(info->manufacturerID, "Fake");
    pad(info->model, "Scripted");
    pad(info->serialNumber, t->serial);
    info->flags = t->flags;
    return CKR_OK;
  }
  static CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    TAVRO_ENTER("C_GetMechanismInfo");
    Token* t = m.TokenIn(slot);
    if (t == nullptr) return CKR_TOKEN_NOT_PRESENT;
    // Only these two mechanisms are known, each reported for 1024 to 4096-bit keys and for signing
    // only. CKM_SHA1_RSA_PKCS is offered per token through sha1Mechanism, which SignInit checks
    // again.
    if (type == CKM_RSA_PKCS || (type == CKM_SHA1_RSA_PKCS && t->sha1Mechanism)) {
      *info = {1024, 4096, CKF_SIGN};
      return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
  }
  static CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    TAVRO_ENTER("C_OpenSession");
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (m.slotOf(slot) == nullptr) return CKR_SLOT_ID_INVALID;
    if (m.TokenIn(slot) == nullptr) return CKR_TOKEN_NOT_PRESENT;
    *session = m.nextSession_++;
    SessionState state;
    state.slot = slot;
    m.sessions_[*session] = std::move(state);
    return CKR_OK;
  }
  static CK_RV CloseSession(CK_SESSION_HANDLE h) {
    TAVRO_ENTER("C_CloseSession");
    auto it = m.sessions_.find(h);
    if (it == m.sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
    const CK_SLOT_ID slot = it->second.slot;
    // A session whose token was removed is still taken away, but closing it answers
    // CKR_DEVICE_REMOVED.
    const bool gone = it->second.gone;
    m.sessions_.erase(it);
    const bool last = std::none_of(m.sessions_.begin(), m.sessions_.end(),
                                   [&](const auto& s) { return s.second.slot == slot; });
    if (last) m.endLogin(slot);  // the login ends with the last session
    return gone ? CKR_DEVICE_REMOVED : CKR_OK;
  }

// The session behind a handle, or the return code of a session that cannot be used.
#define TAVRO_SESSION(h)                                             \
  auto found = m.sessions_.find(h);                                  \
  if (found == m.sessions_.end()) return CKR_SESSION_HANDLE_INVALID; \
  SessionState& s = found->second;                                   \
  if (s.gone) return CKR_DEVICE_REMOVED

  static CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG len) {
    TAVRO_ENTER("C_Login");
    TAVRO_SESSION(h);
    Token& t = *m.TokenIn(s.slot);
    // A success only clears this session's demand for a context login and leaves the slot's login
    // as it was. contextLogins is counted before checkPin, so it grows even when a locked token
    // refuses, while loginAttempts does not.
    if (user == CKU_CONTEXT_SPECIFIC) {
      // Only for the signature begun on this session with a key that asks for it.
      if (!s.signing || !m.loggedIn(s.slot)) return CKR_OPERATION_NOT_INITIALIZED;
      ++m.contextLogins;
      const CK_RV rv = m.checkPin(t, pin, len);
      if (rv == CKR_OK) s.needsContextLogin = false;
      return rv;
    }
    if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
    // The login belongs to the slot and is shared by all its sessions, so a second
    // C_Login(CKU_USER) on any session of a logged-in slot is refused.
    if (m.loggedIn(s.slot)) return CKR_USER_ALREADY_LOGGED_IN;
    const CK_RV rv = m.checkPin(t, pin, len);
    if (rv == CKR_OK) m.loggedIn_[s.slot] = true;
    return rv;
  }
  static CK_RV Logout(CK_SESSION_HANDLE h) {
    TAVRO_ENTER("C_Logout");
    TAVRO_SESSION(h);
    if (!m.loggedIn(s.slot)) return CKR_USER_NOT_LOGGED_IN;
    m.endLogin(s.slot);
    return CKR_OK;
  }
  static CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG n) {
    TAVRO_ENTER("C_GetAttributeValue");
    TAVRO_SESSION(h);
    // visible() hides private objects while the slot is not logged in, and rejects handles from
    // before the last ended login.
    const Object* o = m.visible(s.slot, object);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = CKR_OK;
    // Each attribute is answered on its own. An unknown or absent one gets
    // CK_UNAVAILABLE_INFORMATION and the loop goes on, so the others are still filled, and the
    // call returns the error of the last attribute that failed.
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_ATTRIBUTE& a = templ[i];
      const base::Bytes* value = nullptr;
      base::Bytes number;  // CKA_CLASS, CKA_CERTIFICATE_TYPE
      // Numbers are copied as the host's CK_ULONG bytes, e.g. 8 bytes for CKA_CLASS where CK_ULONG
      // is 64-bit.
      const auto numberOf = [&](CK_ULONG v) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
        number.assign(bytes, bytes + sizeof v);
        value = &number;
      };
      if (a.type == CKA_CLASS) numberOf(o->cls);
      if (a.type == CKA_CERTIFICATE_TYPE && o->cls == CKO_CERTIFICATE) numberOf(CKC_X_509);
      if (a.type == CKA_ID && !o->id.empty()) value = &o->id;
      if (a.type == CKA_VALUE && o->cls == CKO_CERTIFICATE) value = &o->value;
      base::Bytes flag;
      // CKA_ALWAYS_AUTHENTICATE is one CK_BBOOL byte, given only for private keys.
      if (a.type == CKA_ALWAYS_AUTHENTICATE && o->cls == CKO_PRIVATE_KEY) {
        flag = {static_cast<std::uint8_t>(o->alwaysAuthenticate ? CK_TRUE : CK_FALSE)};
        value = &flag;
      }
      if (value == nullptr) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (a.pValue == nullptr) {
        a.ulValueLen = value->size();
      } else if (a.ulValueLen < value->size()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        std::copy(value->begin(), value->end(), static_cast<std::uint8_t*>(a.pValue));
        a.ulValueLen = value->size();
        if (a.type == CKA_VALUE) ++m.valueReads;
      }
    }
    return rv;
  }
  static CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* templ, CK_ULONG n) {
    TAVRO_ENTER("C_FindObjectsInit");
    TAVRO_SESSION(h);
    if (s.searching) return CKR_OPERATION_ACTIVE;
    s.searching = true;
    s.found.clear();
    // The search is fixed at init: the handles of visible matching objects are stored, and
    // FindObjects only hands them out, so a login made during the search changes nothing in it.
    const std::size_t index = m.slotIndex(s.slot);
    const Token& t = *m.TokenIn(s.slot);
    for (std::size_t i = 0; i < t.objects.size(); ++i) {
      const CK_OBJECT_HANDLE handle = m.handleOf(index, i);
      if (m.visible(s.slot, handle) != nullptr && matches(t.objects[i], std::span(templ, n))) {
        s.found.push_back(handle);
      }
    }
    return CKR_OK;
  }
  static CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
    TAVRO_ENTER("C_FindObjects");
    TAVRO_SESSION(h);
    if (!s.searching) return CKR_OPERATION_NOT_INITIALIZED;
    // Hands out at most max handles and drops them from the list. E.g. 3 found with max 2 gives 2,
    // then 1, then 0, the last telling the caller the search is done.
    const std::size_t n = std::min<std::size_t>(max, s.found.size());
    std::copy_n(s.found.begin(), n, out);
    s.found.erase(s.found.begin(), s.found.begin() + static_cast<std::ptrdiff_t>(n));
    *count = n;
    return CKR_OK;
  }
  static CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    TAVRO_ENTER("C_FindObjectsFinal");
    TAVRO_SESSION(h);
    if (!s.searching) return CKR_OPERATION_NOT_INITIALIZED;
    s.searching = false;
    return CKR_OK;
  }
  static CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    TAVRO_ENTER("C_SignInit");
    TAVRO_SESSION(h);
    if (s.signing) return CKR_OPERATION_ACTIVE;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    const Token& t = *m.TokenIn(s.slot);
    const bool sha1 = mechanism->mechanism == CKM_SHA1_RSA_PKCS;
    // Accepts only CKM_RSA_PKCS, or CKM_SHA1_RSA_PKCS when the token offers it and
    // refuseSha1AtInit is off. No operation is begun on a refusal.
    if ((sha1 && (!t.sha1Mechanism || m.refuseSha1AtInit)) || (!sha1 && mechanism->mechanism != CKM_RSA_PKCS)) {
      return CKR_MECHANISM_INVALID;
    }
    const Object* o = m.visible(s.slot, key);
    if (o == nullptr || o->cls != CKO_PRIVATE_KEY) return CKR_KEY_HANDLE_INVALID;
    s.signing = true;
    s.mechanism = mechanism->mechanism;
    s.key = key;
    // A key with alwaysAuthenticate makes this signature wait for a C_Login(CKU_CONTEXT_SPECIFIC)
    // on this session.
    s.needsContextLogin = o->alwaysAuthenticate;
    return CKR_OK;
  }
  static CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE* data, CK_ULONG len, CK_BYTE* signature, CK_ULONG* size) {
    // Written out instead of using TAVRO_ENTER so the script is asked only after the session and
    // operation checks. A scripted failure then ends an operation that really exists, and a call
    // refused for want of a context login does not use up a scripted answer.
    Module& m = current();
    m.gate.Pass("C_Sign");
    const std::lock_guard<std::recursive_mutex> lock(m.mu_);
    m.enter("C_Sign");
    TAVRO_SESSION(h);
    if (!s.signing) return CKR_OPERATION_NOT_INITIALIZED;
    if (s.needsContextLogin) {
      s.signing = false;  // as SoftHSM does: the operation ends with the refusal
      return CKR_USER_NOT_LOGGED_IN;
    }
    // A scripted failure ends the operation as a real one would; CKR_BUFFER_TOO_SMALL keeps it.
    if (auto rv = m.scripted("C_Sign")) {
      if (*rv != CKR_BUFFER_TOO_SMALL && *rv != CKR_OK) s.signing = false;
      return *rv;
    }
    const Object* key = m.visible(s.slot, s.key);
    const base::Bytes input(data, data + len);
    // The signature is made before the buffer is looked at, so a length query and the final call
    // sign the same input. A key no longer visible, or a PEM that does not load, ends the
    // operation with CKR_FUNCTION_FAILED.
    const auto made = key != nullptr ? rsaSign(key->keyPem, s.mechanism, input) : std::nullopt;
    if (!made) {
      s.signing = false;
      return CKR_FUNCTION_FAILED;
    }
    if (m.signWantsMore) {
      *size = made->size() + 1;
      return CKR_BUFFER_TOO_SMALL;
    }
    // A length query keeps the operation active, so the caller's next C_Sign completes it.
    if (signature == nullptr) {
      *size = made->size();
      return CKR_OK;
    }
    if (*size < made->size()) {
      *size = made->size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(made->begin(), made->end(), signature);
    *size = made->size();
    // Only a delivered signature ends the operation and is recorded in signedInputs.
    s.signing = false;
    m.signedInputs.emplace_back(s.mechanism, input);
    return CKR_OK;
  }
#undef TAVRO_SESSION
#undef TAVRO_ENTER
};

Module::Module() {
  // The latest module constructed becomes the one the entry points answer for. These sixteen
  // entries are the ones set; the others stay null from list_'s value-initialisation.
  g_current = this;
  list_.version = {2, 40};
  list_.C_Initialize = Calls::Initialize;
  list_.C_Finalize = Calls::Finalize;
  list_.C_GetInfo = Calls::GetInfo;
  list_.C_GetSlotList = Calls::GetSlotList;
  list_.C_GetTokenInfo = Calls::GetTokenInfo;
  list_.C_GetMechanismInfo = Calls::GetMechanismInfo;
  list_.C_OpenSession = Calls::OpenSession;
  list_.C_CloseSession = Calls::CloseSession;
  list_.C_Login = Calls::Login;
  list_.C_Logout = Calls::Logout;
  list_.C_GetAttributeValue = Calls::GetAttributeValue;
  list_.C_FindObjectsInit = Calls::FindObjectsInit;
  list_.C_FindObjects = Calls::FindObjects;
  list_.C_FindObjectsFinal = Calls::FindObjectsFinal;
  list_.C_SignInit = Calls::SignInit;
  list_.C_Sign = Calls::Sign;
}

Module::~Module() {
  // Cleared only when this module is still the current one, so destroying an older module leaves a
  // newer one answering.
  if (g_current == this) g_current = nullptr;
}

CK_FUNCTION_LIST* Module::functions() { return &list_; }

void Module::enter(std::string_view call) {
  // The call is counted before `before` runs, so the hook already sees its own call in calls.
  ++calls[std::string(call)];
  if (before) before(*this, call);
}

std::optional<CK_RV> Module::scripted(std::string_view call) {
  std::optional<CK_RV> rv;
  for (auto it = answers.begin(); it != answers.end();) {
    // Every answer for this call counts down, even after one has fired, and only the first in list
    // order to reach zero answers and is erased. E.g. with {C_Login, nth 2} then {C_Login, nth 1},
    // the first call gets the second answer and the next call gets the first.
    if (it->call == call && --it->nth == 0 && !rv) {
      rv = it->rv;
      it = answers.erase(it);
    } else {
      ++it;
    }
  }
  return rv;
}

Slot* Module::slotOf(CK_SLOT_ID id) {
  for (Slot& s : slots) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::size_t Module::slotIndex(CK_SLOT_ID id) const {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].id == id) return i;
  }
  // An unknown slot gives slots.size(), an index callers must check before use.
  return slots.size();
}

Token* Module::TokenIn(CK_SLOT_ID slot) {
  Slot* s = slotOf(slot);
  return s != nullptr && s->token ? &*s->token : nullptr;
}

bool Module::loggedIn(CK_SLOT_ID slot) const {
  auto it = loggedIn_.find(slot);
  return it != loggedIn_.end() && it->second;
}

void Module::endLogin(CK_SLOT_ID slot) {
  // logins_ counts only logins that were live when they ended, and it is what moves the handles of
  // private objects. Ending a slot that had no login leaves them as they were.
  if (loggedIn(slot)) ++logins_[slot];
  loggedIn_[slot] = false;
}

CK_RV Module::checkPin(Token& t, const CK_UTF8CHAR* pin, CK_ULONG len) {
  // A locked token refuses before the attempt is counted, so loginAttempts counts only PINs
  // actually checked.
  if (t.flags & CKF_USER_PIN_LOCKED) return CKR_PIN_LOCKED;
  ++loginAttempts;
  std::string given;
  // A null PIN on a PIN-pad token takes the next keypad entry: nullopt cancels, and a string is
  // checked like a typed PIN. Once the list is used up, the right PIN is assumed. Without the pad,
  // a null PIN is a bad argument.
  if (pin == nullptr && (t.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    given = t.pin;
    if (!t.keypad.empty()) {
      const std::optional<std::string> typed = t.keypad.front();
      t.keypad.erase(t.keypad.begin());
      if (!typed) return CKR_FUNCTION_CANCELED;
      given = *typed;
    }
  } else if (pin == nullptr) {
    return CKR_ARGUMENTS_BAD;
  } else {
    given.assign(reinterpret_cast<const char*>(pin), len);
  }
  if (given != t.pin) {
    // As SoftHSM does: the try that uses the last one answers CKR_PIN_INCORRECT and locks.
    --t.triesLeft;
    t.flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    if (t.triesLeft <= 0) {
      t.flags |= CKF_USER_PIN_LOCKED;
    } else {
      t.flags |= t.triesLeft == 1 ? CKF_USER_PIN_FINAL_TRY : CKF_USER_PIN_COUNT_LOW;
    }
    return CKR_PIN_INCORRECT;
  }
  // A right PIN restores three tries and clears both warning flags.
  t.triesLeft = 3;
  t.flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
  return CKR_OK;
}

CK_OBJECT_HANDLE Module::handleOf(std::size_t slotIndex, std::size_t object) const {
  // Public objects keep slot-based handles, e.g. object 2 of slot index 0 is 1003. A private one
  // adds 100000 times one more than the logins ended so far: 101003 before any, 201003 after the
  // first ends, so handles kept across a login no longer resolve.
  auto handle = static_cast<CK_OBJECT_HANDLE>(1000 * (slotIndex + 1) + object + 1);
  const Token& t = *slots[slotIndex].token;
  if (t.objects[object].privateObject) {
    const auto ended = logins_.find(slots[slotIndex].id);
    handle += 100000 * static_cast<CK_OBJECT_HANDLE>(1 + (ended == logins_.end() ? 0 : ended->second));
  }
  return handle;
}

const Object* Module::visible(CK_SLOT_ID slot, CK_OBJECT_HANDLE h) const {
  const std::size_t index = slotIndex(slot);
  if (index >= slots.size() || !slots[index].token) return nullptr;
  const Token& t = *slots[index].token;
  for (std::size_t i = 0; i < t.objects.size(); ++i) {
    // A handle is resolved by recomputing each object's current handle, so a stale private handle
    // finds nothing even after a new login.
    if (handleOf(index, i) != h) continue;
    if (t.objects[i].privateObject && !loggedIn(slot)) return nullptr;
    return &t.objects[i];
  }
  return nullptr;
}

void Gate::Close(std::string call) {
  const std::lock_guard<std::mutex> lock(mu_);
  // Only calls of exactly this name are held. Closing with another name lets the held ones go,
  // since their wait ends once the name differs.
  call_ = std::move(call);
}

void Gate::Open() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    call_.clear();
  }
  cv_.notify_all();
}

bool Gate::WaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns false if none is held within limit; a call already held before the wait counts at
  // once.
  return cv_.wait_for(lock, limit, [&] { return held_ > 0; });
}

void Gate::Pass(std::string_view call) {
  std::unique_lock<std::mutex> lock(mu_);
  // An open gate, or a gate closed for another call, lets the call straight through.
  if (call_.empty() || call_ != call) return;
  ++held_;
  // Wakes WaitHeld, then blocks this caller until Open or a Close with another name changes call_.
  cv_.notify_all();
  cv_.wait(lock, [&] { return call_ != call; });
  --held_;
}

void Module::RemoveToken(CK_SLOT_ID slot) {
  // The slot's token is destroyed. Its sessions stay open but answer CKR_DEVICE_REMOVED until
  // closed, and the slot's login ends, which also moves its private handles.
  const std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Slot* s = slotOf(slot)) s->token.reset();
  for (auto& [h, session] : sessions_) {
    if (session.slot == slot) session.gone = true;
  }
  endLogin(slot);
}

int Module::CallsTotal() const {
  int total = 0;
  for (const auto& [name, n] : calls) total += n;
  return total;
}

int Module::CallCount(const std::string& name) const {
  const std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = calls.find(name);
  return it == calls.end() ? 0 : it->second;
}

void Module::ResetCounts() {
  const std::lock_guard<std::recursive_mutex> lock(mu_);
  // Only the counters are cleared; sessions, logins, the script and the slots stay as they are.
  calls.clear();
  valueReads = 0;
  loginAttempts = 0;
  contextLogins = 0;
  signedInputs.clear();
}

std::vector<std::string> Module::Outstanding(bool allowResident) const {
  const std::lock_guard<std::recursive_mutex> lock(mu_);
  std::vector<std::string> out;
  std::map<CK_SLOT_ID, int> open;
  // Sessions are counted per slot first, so with allowResident a slot with one session passes but
  // a slot with two lists both. A session whose token is gone is always listed.
  for (const auto& [h, s] : sessions_) ++open[s.slot];
  for (const auto& [h, s] : sessions_) {
    if (!allowResident || open[s.slot] > 1 || s.gone) {
      out.push_back("session " + std::to_string(h) + (s.gone ? " (token removed)" : ""));
    }
    // Searches and signatures not ended are listed whatever allowResident says.
    if (s.searching) out.push_back("search on session " + std::to_string(h));
    if (s.signing) out.push_back("signature on session " + std::to_string(h));
  }
  for (const auto& [slot, in] : loggedIn_) {
    if (in) out.push_back("login on slot " + std::to_string(slot));
  }
  return out;
}

}  // namespace fakep11
