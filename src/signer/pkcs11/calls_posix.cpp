// The PKCS#11 calls of the token store, each with its failure named.
#include "signer/pkcs11/calls.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace signer::pkcs11 {

// Looks the code up in a fixed table and prints its name with the value in hex, e.g.
// CKR_PIN_INCORRECT gives "CKR_PIN_INCORRECT (0xa0)"; a code with no entry gives "CKR 0x" and its
// hex value.
std::string rvText(CK_RV rv) {
// Pairs each return code with its own spelling through the preprocessor's stringizing, so a name
// in the table cannot differ from the constant it stands for.
#define TAVRO_RV(name) {name, #name}
  static constexpr std::pair<CK_RV, const char*> kNames[] = {
      TAVRO_RV(CKR_CANCEL), TAVRO_RV(CKR_HOST_MEMORY), TAVRO_RV(CKR_SLOT_ID_INVALID), TAVRO_RV(CKR_GENERAL_ERROR),
      TAVRO_RV(CKR_FUNCTION_FAILED), TAVRO_RV(CKR_ARGUMENTS_BAD), TAVRO_RV(CKR_NO_EVENT),
      TAVRO_RV(CKR_NEED_TO_CREATE_THREADS), TAVRO_RV(CKR_CANT_LOCK), TAVRO_RV(CKR_ATTRIBUTE_READ_ONLY),
      TAVRO_RV(CKR_ATTRIBUTE_SENSITIVE), TAVRO_RV(CKR_ATTRIBUTE_TYPE_INVALID), TAVRO_RV(CKR_ATTRIBUTE_VALUE_INVALID),
      TAVRO_RV(CKR_ACTION_PROHIBITED), TAVRO_RV(CKR_DATA_INVALID), TAVRO_RV(CKR_DATA_LEN_RANGE),
      TAVRO_RV(CKR_DEVICE_ERROR), TAVRO_RV(CKR_DEVICE_MEMORY), TAVRO_RV(CKR_DEVICE_REMOVED),
      TAVRO_RV(CKR_ENCRYPTED_DATA_INVALID), TAVRO_RV(CKR_ENCRYPTED_DATA_LEN_RANGE), TAVRO_RV(CKR_FUNCTION_CANCELED),
      TAVRO_RV(CKR_FUNCTION_NOT_PARALLEL), TAVRO_RV(CKR_FUNCTION_NOT_SUPPORTED), TAVRO_RV(CKR_KEY_HANDLE_INVALID),
      TAVRO_RV(CKR_KEY_SIZE_RANGE), TAVRO_RV(CKR_KEY_TYPE_INCONSISTENT), TAVRO_RV(CKR_KEY_NOT_NEEDED),
      TAVRO_RV(CKR_KEY_CHANGED), TAVRO_RV(CKR_KEY_NEEDED), TAVRO_RV(CKR_KEY_INDIGESTIBLE),
      TAVRO_RV(CKR_KEY_FUNCTION_NOT_PERMITTED), TAVRO_RV(CKR_KEY_NOT_WRAPPABLE), TAVRO_RV(CKR_KEY_UNEXTRACTABLE),
      TAVRO_RV(CKR_MECHANISM_INVALID), TAVRO_RV(CKR_MECHANISM_PARAM_INVALID), TAVRO_RV(CKR_OBJECT_HANDLE_INVALID),
      TAVRO_RV(CKR_OPERATION_ACTIVE), TAVRO_RV(CKR_OPERATION_NOT_INITIALIZED), TAVRO_RV(CKR_PIN_INCORRECT),
      TAVRO_RV(CKR_PIN_INVALID), TAVRO_RV(CKR_PIN_LEN_RANGE), TAVRO_RV(CKR_PIN_EXPIRED), TAVRO_RV(CKR_PIN_LOCKED),
      TAVRO_RV(CKR_SESSION_CLOSED), TAVRO_RV(CKR_SESSION_COUNT), TAVRO_RV(CKR_SESSION_HANDLE_INVALID),
      TAVRO_RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED), TAVRO_RV(CKR_SESSION_READ_ONLY), TAVRO_RV(CKR_SESSION_EXISTS),
      TAVRO_RV(CKR_SESSION_READ_ONLY_EXISTS), TAVRO_RV(CKR_SESSION_READ_WRITE_SO_EXISTS),
      TAVRO_RV(CKR_SIGNATURE_INVALID), TAVRO_RV(CKR_SIGNATURE_LEN_RANGE), TAVRO_RV(CKR_TEMPLATE_INCOMPLETE),
      TAVRO_RV(CKR_TEMPLATE_INCONSISTENT), TAVRO_RV(CKR_TOKEN_NOT_PRESENT), TAVRO_RV(CKR_TOKEN_NOT_RECOGNIZED),
      TAVRO_RV(CKR_TOKEN_WRITE_PROTECTED), TAVRO_RV(CKR_UNWRAPPING_KEY_SIZE_RANGE),
      TAVRO_RV(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT), TAVRO_RV(CKR_USER_ALREADY_LOGGED_IN),
      TAVRO_RV(CKR_USER_NOT_LOGGED_IN), TAVRO_RV(CKR_USER_PIN_NOT_INITIALIZED), TAVRO_RV(CKR_USER_TYPE_INVALID),
      TAVRO_RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN), TAVRO_RV(CKR_USER_TOO_MANY_TYPES),
      TAVRO_RV(CKR_WRAPPED_KEY_INVALID), TAVRO_RV(CKR_WRAPPED_KEY_LEN_RANGE),
      TAVRO_RV(CKR_WRAPPING_KEY_HANDLE_INVALID), TAVRO_RV(CKR_WRAPPING_KEY_SIZE_RANGE),
      TAVRO_RV(CKR_WRAPPING_KEY_TYPE_INCONSISTENT), TAVRO_RV(CKR_RANDOM_SEED_NOT_SUPPORTED),
      TAVRO_RV(CKR_RANDOM_NO_RNG), TAVRO_RV(CKR_DOMAIN_PARAMS_INVALID), TAVRO_RV(CKR_CURVE_NOT_SUPPORTED),
      TAVRO_RV(CKR_BUFFER_TOO_SMALL), TAVRO_RV(CKR_SAVED_STATE_INVALID), TAVRO_RV(CKR_INFORMATION_SENSITIVE),
      TAVRO_RV(CKR_STATE_UNSAVEABLE), TAVRO_RV(CKR_CRYPTOKI_NOT_INITIALIZED),
      TAVRO_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED), TAVRO_RV(CKR_MUTEX_BAD), TAVRO_RV(CKR_MUTEX_NOT_LOCKED),
      TAVRO_RV(CKR_NEW_PIN_MODE), TAVRO_RV(CKR_NEXT_OTP), TAVRO_RV(CKR_EXCEEDED_MAX_ITERATIONS),
      TAVRO_RV(CKR_FIPS_SELF_TEST_FAILED), TAVRO_RV(CKR_LIBRARY_LOAD_FAILED), TAVRO_RV(CKR_PIN_TOO_WEAK),
      TAVRO_RV(CKR_PUBLIC_KEY_INVALID), TAVRO_RV(CKR_FUNCTION_REJECTED),
  };
#undef TAVRO_RV
  // A plain scan in table order; it runs only when a call has already failed.
  for (const auto& [value, name] : kNames) {
    if (value == rv) return base::Sprintf("%s (0x%x)", name, rv);
  }
  return base::Sprintf("CKR 0x%x", rv);
}

// Builds "<call>: <rvText>" for every failed call. The five codes below mean the slot, the token
// or the session on it is gone, so their error carries ErrTokenGone as its cause and callers can
// tell it apart from other failures.
base::Error callError(std::string_view call, CK_RV rv) {
  const std::string text = base::Sprintf("%s: %s", call, rvText(rv));
  switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SLOT_ID_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
      return base::Error(text, ErrTokenGone);
    default:
      return base::Error(text);
  }
}

// Starts with room for 8 slots and makes at most 4 calls. With 10 tokens: the first call answers
// CKR_BUFFER_TOO_SMALL with n = 10, room grows to max(10, 8) + 4 = 14, and the second call
// succeeds with n = 10, so the list is cut to 10.
base::Result<std::vector<CK_SLOT_ID>> slotsWithTokens(CK_FUNCTION_LIST* fl) {
  std::vector<CK_SLOT_ID> slots(8);
  CK_RV rv = CKR_OK;
  for (int attempt = 0; attempt < 4; ++attempt) {
    CK_ULONG n = slots.size();
    rv = fl->C_GetSlotList(CK_TRUE, slots.data(), &n);
    if (rv == CKR_OK) {
      // n is capped at the room given, so the resize never reaches past what the module could have
      // filled.
      slots.resize(std::min<std::size_t>(n, slots.size()));
      return slots;
    }
    // Only a too-small buffer is retried; any other code is reported at once.
    if (rv != CKR_BUFFER_TOO_SMALL) break;
    // A token may also arrive between this answer and the next call: a little more room.
    slots.resize(std::max<std::size_t>(n, slots.size()) + 4);
  }
  // After four too-small answers in a row, the last of them is the error.
  return base::Fail(callError("C_GetSlotList", rv));
}

namespace {

// A blank-padded fixed-width PKCS#11 text, trimmed.
template <std::size_t N>
std::string padded(const CK_UTF8CHAR (&text)[N]) {
  // Takes all N bytes, since the field need not end in a NUL, then drops trailing blanks and NULs;
  // inner spaces stay, and an all-blank field becomes empty.
  std::string s(reinterpret_cast<const char*>(text), N);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

}  // namespace

base::Result<TokenInfo> tokenInfo(CK_FUNCTION_LIST* fl, CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  if (const CK_RV rv = fl->C_GetTokenInfo(slot, &info); rv != CKR_OK) {
    return base::Fail(callError("C_GetTokenInfo", rv));
  }
  // The flags are kept raw; TokenInfo's helpers test the bits.
  return TokenInfo{padded(info.label), padded(info.serialNumber), padded(info.manufacturerID), padded(info.model),
                   info.flags};
}

// CKF_SERIAL_SESSION without CKF_RW_SESSION opens a read-only session, with no notification
// callback.
base::Result<Session> Session::open(CK_FUNCTION_LIST* fl, CK_SLOT_ID slot) {
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  if (const CK_RV rv = fl->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h); rv != CKR_OK) {
    return base::Fail(callError("C_OpenSession", rv));
  }
  // The Session exists only after C_OpenSession succeeded; moving it out leaves this local closed,
  // so its destructor does not close the handle.
  Session s(fl, h);
  s.open_ = true;
  return s;
}

// Only the open_ flag moves; the source keeps its handle values but will not close them.
Session::Session(Session&& other) noexcept
    : fl_(other.fl_), h_(other.h_), open_(std::exchange(other.open_, false)) {}

// The session this object held is closed first and its error dropped; self-assignment is skipped
// so that the session is not closed and then kept.
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    base::Consume(close(), "the session is replaced: its end is all that matters");
    fl_ = other.fl_;
    h_ = other.h_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

base::Status Session::close() {
  if (!open_) return {};
  // Cleared before the call, so a failed C_CloseSession is never tried again.
  open_ = false;
  if (const CK_RV rv = fl_->C_CloseSession(h_); rv != CKR_OK) return base::Fail(callError("C_CloseSession", rv));
  return {};
}

// With pinPad the PIN pointer is null and its length 0, leaving the PIN to the token's own reader.
// rvOut gets the last return code, on success as well, so callers can act on a code such as
// CKR_PIN_INCORRECT.
base::Result<Login> Login::make(const Session& session, std::span<const char> pin, bool pinPad, CK_RV* rvOut) {
  CK_FUNCTION_LIST* fl = session.functions();
  auto* pinBytes = pinPad ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
  const CK_ULONG pinLen = pinPad ? 0 : pin.size();
  CK_RV rv = fl->C_Login(session.get(), CKU_USER, pinBytes, pinLen);
  // Logs out and then logs in once more with this PIN, so a login from an earlier request is not
  // reused.
  if (rv == CKR_USER_ALREADY_LOGGED_IN) {
    // Logged out by someone else meanwhile is as good; any other failure is the answer.
    if (const CK_RV out = fl->C_Logout(session.get()); out != CKR_OK && out != CKR_USER_NOT_LOGGED_IN) {
      // The logout's code is reported, not the first login's, since it is what stopped the
      // attempt.
      if (rvOut != nullptr) *rvOut = out;
      return base::Fail(callError("C_Logout (a login left behind)", out));
    }
    rv = fl->C_Login(session.get(), CKU_USER, pinBytes, pinLen);
  }
  if (rvOut != nullptr) *rvOut = rv;
  if (rv != CKR_OK) return base::Fail(callError("C_Login", rv));
  // end() logs out through this session's handle, so a Login should end before its Session is
  // closed.
  return Login(fl, session.get());
}

// A CKU_CONTEXT_SPECIFIC login returns no Login object: it covers one operation and needs no
// logout.
base::Status contextLogin(const Session& session, std::span<const char> pin, bool pinPad, CK_RV* rvOut) {
  auto* pinBytes = pinPad ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
  const CK_ULONG pinLen = pinPad ? 0 : pin.size();
  const CK_RV rv = session.functions()->C_Login(session.get(), CKU_CONTEXT_SPECIFIC, pinBytes, pinLen);
  if (rvOut != nullptr) *rvOut = rv;
  if (rv != CKR_OK) return base::Fail(callError("C_Login (CKU_CONTEXT_SPECIFIC)", rv));
  return {};
}

// The source's function list is nulled, which is what end() tests, so only the new owner logs out.
Login::Login(Login&& other) noexcept : fl_(std::exchange(other.fl_, nullptr)), h_(other.h_) {}

base::Status Login::end() {
  // Taking the pointer first makes end() run at most once, even when C_Logout fails.
  CK_FUNCTION_LIST* fl = std::exchange(fl_, nullptr);
  if (fl == nullptr) return {};
  if (const CK_RV rv = fl->C_Logout(h_); rv != CKR_OK) return base::Fail(callError("C_Logout", rv));
  return {};
}

// Reads handles in batches of up to 64 until the limit is reached or a batch comes back empty.
// With limit 100: first 64 are asked for, then 36.
base::Result<std::vector<CK_OBJECT_HANDLE>> findObjects(const Session& s, std::span<CK_ATTRIBUTE> templ,
                                                         std::size_t limit) {
  CK_FUNCTION_LIST* fl = s.functions();
  CK_RV rv = fl->C_FindObjectsInit(s.get(), templ.data(), templ.size());
  if (rv != CKR_OK) return base::Fail(callError("C_FindObjectsInit", rv));
  std::vector<CK_OBJECT_HANDLE> out;
  constexpr std::size_t kBatch = 64;
  while (out.size() < limit) {
    CK_OBJECT_HANDLE batch[kBatch];
    // A batch never asks for more than the limit still allows.
    const CK_ULONG want = std::min(kBatch, limit - out.size());
    CK_ULONG n = 0;
    rv = fl->C_FindObjects(s.get(), batch, want, &n);
    // A failed call also stops the loop; its code is reported below, after the search is ended.
    if (rv != CKR_OK || n == 0) break;
    // Only an empty batch ends the search: a module may hand out fewer than it holds.
    out.insert(out.end(), batch, batch + std::min(n, want));
  }
  // Runs on every path once the search has begun, including a failed C_FindObjects; its own
  // failure is reported only when the search itself succeeded.
  const CK_RV final = fl->C_FindObjectsFinal(s.get());
  if (rv != CKR_OK) return base::Fail(callError("C_FindObjects", rv));
  // A search left open would refuse the session's next one.
  if (final != CKR_OK) return base::Fail(callError("C_FindObjectsFinal", final));
  return out;
}

base::Result<std::vector<CK_OBJECT_HANDLE>> findByClass(const Session& s, CK_OBJECT_CLASS cls, const base::Bytes* id,
                                                         std::size_t limit) {
  // The template points at cls, the static x509 and id's bytes, all of which outlive the
  // findObjects call that reads them.
  std::vector<CK_ATTRIBUTE> templ{{CKA_CLASS, &cls, sizeof cls}};
  if (cls == CKO_CERTIFICATE) {
    static CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    templ.push_back({CKA_CERTIFICATE_TYPE, &x509, sizeof x509});
  }
  // CK_ATTRIBUTE takes a non-const pointer, hence the cast; the search only compares against these
  // bytes.
  if (id != nullptr) templ.push_back({CKA_ID, const_cast<std::uint8_t*>(id->data()), id->size()});
  return findObjects(s, templ, limit);
}

namespace {

// The largest signature a token may ask a buffer for (a 65536-bit modulus and then some).
constexpr CK_ULONG kMaxSignature = 16384;

}  // namespace

SignResult signInto(const Session& s, std::span<const std::uint8_t> input, std::size_t expected,
                    std::string_view call) {
  CK_FUNCTION_LIST* fl = s.functions();
  // A copy of the input, since C_Sign takes a non-const pointer.
  base::Bytes data(input.begin(), input.end());
  // Never smaller than 64 bytes, even when expected is 0.
  base::Bytes out(std::max<std::size_t>(expected, 64));
  CK_ULONG size = out.size();
  CK_RV rv = fl->C_Sign(s.get(), data.data(), data.size(), out.data(), &size);
  // One retry when the token names a larger size within kMaxSignature. With expected 256 and an
  // answer of 512, the buffer grows to 512 and C_Sign runs again.
  if (rv == CKR_BUFFER_TOO_SMALL && size > out.size() && size <= kMaxSignature) {
    out.resize(size);
    rv = fl->C_Sign(s.get(), data.data(), data.size(), out.data(), &size);
  }
  // A too-small answer leaves the operation begun by C_SignInit running, which stillActive tells
  // the caller.
  if (rv == CKR_BUFFER_TOO_SMALL) {
    return {base::Fail(base::Errorf("%s: the token asks for a buffer of %d bytes", call, size)), true};
  }
  // Any other failure ends the operation, so stillActive stays false.
  if (rv != CKR_OK) return {base::Fail(callError(call, rv))};
  // A signature of zero bytes, or longer than the buffer, is refused instead of being trusted.
  if (size == 0 || size > out.size()) {
    return {base::Fail(base::Errorf("%s: the token gave a signature of %d bytes", call, size))};
  }
  out.resize(size);
  return {std::move(out)};
}

namespace {

// Return codes of C_GetAttributeValue after which every attribute that could be read was.
bool attributesRead(CK_RV rv) {
  // With the other codes, the lengths in the template say nothing certain about any attribute.
  return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

}  // namespace

base::Result<std::vector<std::optional<base::Bytes>>> readAttributes(const Session& s, CK_OBJECT_HANDLE object,
                                                                     std::span<const CK_ATTRIBUTE_TYPE> types,
                                                                     std::span<const std::size_t> sizes) {
  CK_FUNCTION_LIST* fl = s.functions();
  const std::size_t n = types.size();
  // The template points into buffers, so buffers must not be resized between a call and collect().
  std::vector<base::Bytes> buffers(n);
  std::vector<CK_ATTRIBUTE> templ(n);
  std::vector<std::optional<base::Bytes>> out(n);

  // Takes the values the last call gave; false when one did not fit its buffer.
  const auto collect = [&]() {
    for (std::size_t i = 0; i < n; ++i) {
      const CK_ULONG len = templ[i].ulValueLen;
      // Missing or hidden: nullopt, whatever the buffer holds.
      if (len == CK_UNAVAILABLE_INFORMATION) {
        out[i].reset();
        continue;
      }
      // A value longer than its buffer, or a length given for an attribute with no buffer, means
      // the sizes were out of date; false sends the read to the size query below.
      if (len > buffers[i].size() || (templ[i].pValue == nullptr && len > 0)) return false;
      buffers[i].resize(len);
      out[i] = buffers[i];
    }
    return true;
  };

  // The one-call path is taken only when a size is given for every type; any other count of sizes
  // is ignored.
  if (sizes.size() == n) {
    for (std::size_t i = 0; i < n; ++i) {
      buffers[i].resize(sizes[i]);
      templ[i] = {types[i], buffers[i].empty() ? nullptr : buffers[i].data(), buffers[i].size()};
    }
    const CK_RV rv = fl->C_GetAttributeValue(s.get(), object, templ.data(), n);
    if (attributesRead(rv) && collect()) return out;
    // CKR_BUFFER_TOO_SMALL, or an attribute that collect() found too large, falls through to
    // reading the sizes first.
    if (!attributesRead(rv) && rv != CKR_BUFFER_TOO_SMALL) return base::Fail(callError("C_GetAttributeValue", rv));
  }

  // First call: null pointers, so the module reports each length only.
  for (std::size_t i = 0; i < n; ++i) templ[i] = {types[i], nullptr, 0};
  CK_RV rv = fl->C_GetAttributeValue(s.get(), object, templ.data(), n);
  if (!attributesRead(rv)) return base::Fail(callError("C_GetAttributeValue", rv));
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    buffers[i].resize(templ[i].ulValueLen);
    templ[i].pValue = buffers[i].empty() ? nullptr : buffers[i].data();
    // When every readable attribute is empty, the second call is skipped.
    any = any || !buffers[i].empty();
  }
  if (any) {
    rv = fl->C_GetAttributeValue(s.get(), object, templ.data(), n);
    if (!attributesRead(rv)) return base::Fail(callError("C_GetAttributeValue", rv));
  }
  // A length that grew between the size query and the read makes collect() fail here, with no
  // further retry.
  if (!collect()) return base::Fail("C_GetAttributeValue: an attribute grew while it was read");
  return out;
}

}  // namespace signer::pkcs11
