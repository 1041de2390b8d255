// The PKCS#11 calls the token store makes, one small helper each: the slot list, the token's
// information, a session and a login that end with their owner, object searches, attribute
// reads, a signature into a buffer (PKCS#11's ask-for-the-size protocol), and the names of
// return codes for messages. Every failure names its call and the
// return code by name ("C_Login: CKR_PIN_INCORRECT (0xa0)").
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/error.h"

namespace signer::pkcs11 {

// "CKR_PIN_INCORRECT (0xa0)"; "CKR 0x..." for a value without a name here.
std::string rvText(CK_RV rv);

// The cause of every call failure that says the token (or its slot, or the session on it)
// is gone: the store then forgets what it knew about that token.
inline const base::Error ErrTokenGone{"the token is no longer there"};

// "<call>: <rvText>", wrapping ErrTokenGone for the return codes that mean a removed token.
base::Error callError(std::string_view call, CK_RV rv);

// The slots that hold a token: one call with room for a few, a second with the room the
// module asks for (asked again when a token arrives in between).
base::Result<std::vector<CK_SLOT_ID>> slotsWithTokens(CK_FUNCTION_LIST* fl);

// What C_GetTokenInfo tells, with the blank-padded texts trimmed.
struct TokenInfo {
  std::string label;
  std::string serial;
  std::string manufacturer;
  std::string model;
  CK_FLAGS flags = 0;

  bool loginRequired() const { return (flags & CKF_LOGIN_REQUIRED) != 0; }
  bool pinPad() const { return (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0; }
  bool initialised() const { return (flags & CKF_TOKEN_INITIALIZED) != 0; }
};
base::Result<TokenInfo> tokenInfo(CK_FUNCTION_LIST* fl, CK_SLOT_ID slot);

// A read-only session, closed when dropped.
class Session {
 public:
  static base::Result<Session> open(CK_FUNCTION_LIST* fl, CK_SLOT_ID slot);
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { base::Consume(close(), "the session's owner is gone: no one to tell"); }

  CK_SESSION_HANDLE get() const { return h_; }
  CK_FUNCTION_LIST* functions() const { return fl_; }
  // Ends the session (once); the module's answer, which does not keep it open either way.
  base::Status close();

 private:
  Session(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE h) : fl_(fl), h_(h) {}
  CK_FUNCTION_LIST* fl_ = nullptr;
  CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
  bool open_ = false;
};

// A user login on a session, logged out when dropped, so that no later request rides on it.
// An empty pin with pinPad logs in through the token's own PIN pad.
class Login {
 public:
  // A login left behind by an earlier signature of ours (CKR_USER_ALREADY_LOGGED_IN) is
  // ended and made again with this PIN; no one else's login is ever reused.
  static base::Result<Login> make(const Session& session, std::span<const char> pin, bool pinPad, CK_RV* rv);
  Login(Login&& other) noexcept;
  Login& operator=(Login&&) = delete;
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;
  ~Login() { base::Consume(end(), "the login's owner is gone: no one to tell"); }

  // Logs out (once). A failure means the token may still be logged in for every session of
  // the program until the last one closes.
  base::Status end();

 private:
  Login(CK_FUNCTION_LIST* fl, CK_SESSION_HANDLE h) : fl_(fl), h_(h) {}
  CK_FUNCTION_LIST* fl_ = nullptr;
  CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
};

// The login a key with CKA_ALWAYS_AUTHENTICATE asks for after C_SignInit, for that one
// operation (CKU_CONTEXT_SPECIFIC): with the pin, or through the PIN pad. rv: the answer.
base::Status contextLogin(const Session& session, std::span<const char> pin, bool pinPad, CK_RV* rv);

// The handles of the objects that match the template, all of them or the first `limit`; the
// search is ended on every way out.
base::Result<std::vector<CK_OBJECT_HANDLE>> findObjects(const Session& s, std::span<CK_ATTRIBUTE> templ,
                                                         std::size_t limit = SIZE_MAX);

// Finds the objects of a class (certificates: X.509 ones), optionally with one CKA_ID.
base::Result<std::vector<CK_OBJECT_HANDLE>> findByClass(const Session& s, CK_OBJECT_CLASS cls,
                                                         const base::Bytes* id = nullptr, std::size_t limit = SIZE_MAX);

// One C_Sign into a buffer of the expected size, so that one call both signs and ends the
// operation begun by C_SignInit; a token that asks for a larger buffer (up to 16 KiB) gets
// one. call names the step in errors ("C_Sign (CKM_RSA_PKCS)").
struct SignResult {
  base::Result<base::Bytes> signature;
  bool stillActive = false;  // the operation was left running (the token kept asking for more room)
};
SignResult signInto(const Session& s, std::span<const std::uint8_t> input, std::size_t expected,
                    std::string_view call);

// Reads several attributes of one object. With a size for every attribute (the sizes it had
// when last read) it is one call; when an attribute no longer fits, or without sizes, the
// sizes are asked first. An attribute the object lacks or hides comes back empty (nullopt).
base::Result<std::vector<std::optional<base::Bytes>>> readAttributes(const Session& s, CK_OBJECT_HANDLE object,
                                                                     std::span<const CK_ATTRIBUTE_TYPE> types,
                                                                     std::span<const std::size_t> sizes = {});

}  // namespace signer::pkcs11
