// A scripted PKCS#11 module for the token store's tests: a CK_FUNCTION_LIST over slots,
// tokens and objects a test sets up, with the return codes a test scripts for any call. It
// follows the standard where the store relies on it (private objects in sight only after a
// login, with handles that end with it; one search and one signature at a time per session;
// C_Sign ending its operation except on CKR_BUFFER_TOO_SMALL or a length query; the login
// ending with the last session; a key with CKA_ALWAYS_AUTHENTICATE signing only after a
// C_Login(CKU_CONTEXT_SPECIFIC) made after its C_SignInit; a PIN pad that takes the PIN from
// its keypad), counts every call, and tracks open sessions, logins, searches and operations so
// that a test can see that every one was ended. A gate can hold any call on its way in, outside
// the module's lock, so that a test acts while it waits. Signatures are real (OpenSSL, with the
// key a test gives), so the store's results verify.
#pragma once

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"

namespace fakep11 {

struct Object {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  base::Bytes value;             // a certificate's DER
  base::Bytes id;                // CKA_ID; empty: the object has none
  bool privateObject = false;    // CKA_PRIVATE: in sight only after a login
  std::string keyPem;            // a private key's RSA key, PEM, for its signatures
  bool alwaysAuthenticate = false;  // a private key's CKA_ALWAYS_AUTHENTICATE
};

struct Token {
  std::string label = "fake-token";
  std::string serial = "0001";
  CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
  std::string pin = "1234";
  int triesLeft = 3;  // a wrong PIN: COUNT_LOW at 2 left, FINAL_TRY at 1, LOCKED at 0; a right one resets it
  bool sha1Mechanism = true;  // C_GetMechanismInfo offers CKM_SHA1_RSA_PKCS for signing
  std::vector<Object> objects;
  // With CKF_PROTECTED_AUTHENTICATION_PATH: what the person types on the reader's keypad at
  // each login through it, in turn (nullopt: presses cancel); the right PIN once these are used.
  std::vector<std::optional<std::string>> keypad;
};

// Holds the calls of one name on their way in (before the module's lock) while it is closed.
class Gate {
 public:
  void Close(std::string call);
  void Open();
  // Waits until a call is held at the gate (or `limit` passes); true when one is.
  bool WaitHeld(std::chrono::milliseconds limit);
  void Pass(std::string_view call);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string call_;  // empty: open
  int held_ = 0;
};

struct Slot {
  CK_SLOT_ID id = 0;
  std::optional<Token> token;
};

// One call the script answers instead of the module: the nth call of that name from now on
// (1 for the next one) returns rv and does nothing else.
struct ScriptedAnswer {
  std::string call;
  int nth = 1;
  CK_RV rv = CKR_OK;
};

class Module {
 public:
  // The module its CK_FUNCTION_LIST stands for while it lives (one at a time).
  Module();
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  CK_FUNCTION_LIST* functions();

  // The script. Change it between calls, or from `before`, which runs under the module's
  // lock at the start of every call (after counting it) with the call's name.
  std::vector<Slot> slots;
  std::vector<ScriptedAnswer> answers;
  std::function<void(Module&, std::string_view call)> before;
  // C_Sign never finishes: it answers CKR_BUFFER_TOO_SMALL whatever the buffer (the
  // operation stays active, as the standard has it for that answer).
  bool signWantsMore = false;
  // C_SignInit refuses CKM_SHA1_RSA_PKCS although the mechanism is listed.
  bool refuseSha1AtInit = false;
  Gate gate;

  // Takes the token out of its slot: the sessions on it answer CKR_DEVICE_REMOVED.
  void RemoveToken(CK_SLOT_ID slot);
  Token* TokenIn(CK_SLOT_ID slot);

  // What happened.
  std::map<std::string, int> calls;  // by name
  int CallsTotal() const;
  int CallCount(const std::string& name) const;  // while other threads may call the module
  int valueReads = 0;                // CKA_VALUE copied out of a certificate object
  int loginAttempts = 0;             // C_Login calls with a PIN or through the PIN pad
  int contextLogins = 0;             // of these, CKU_CONTEXT_SPECIFIC ones
  std::vector<std::pair<CK_MECHANISM_TYPE, base::Bytes>> signedInputs;
  void ResetCounts();
  // Sessions still open, tokens still logged in, searches and operations not ended. With
  // allowResident, one idle session per slot (the one a store keeps while it lives) passes.
  std::vector<std::string> Outstanding(bool allowResident = true) const;


  // The entry points (implementation detail of the CK_FUNCTION_LIST).
  struct Calls;

 private:
  friend struct Calls;
  struct SessionState {
    CK_SLOT_ID slot = 0;
    bool gone = false;  // its token was removed
    bool searching = false;
    std::vector<CK_OBJECT_HANDLE> found;
    bool signing = false;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
    bool needsContextLogin = false;  // the key asks for the PIN again before this signature
  };

  std::optional<CK_RV> scripted(std::string_view call);
  void enter(std::string_view call);
  Slot* slotOf(CK_SLOT_ID id);
  std::size_t slotIndex(CK_SLOT_ID id) const;
  bool loggedIn(CK_SLOT_ID slot) const;
  void endLogin(CK_SLOT_ID slot);
  // A PIN through the pad (pin null) or given, checked against the token; counts the tries.
  CK_RV checkPin(Token& t, const CK_UTF8CHAR* pin, CK_ULONG len);
  // The handle of the nth object (0-based) of a slot's token: a private object's changes
  // with every login, as a module may hand them out anew.
  CK_OBJECT_HANDLE handleOf(std::size_t slotIndex, std::size_t object) const;
  // The object behind a handle when it is in sight of a session on that slot.
  const Object* visible(CK_SLOT_ID slot, CK_OBJECT_HANDLE h) const;

  mutable std::recursive_mutex mu_;
  CK_FUNCTION_LIST list_{};
  std::map<CK_SESSION_HANDLE, SessionState> sessions_;
  CK_SESSION_HANDLE nextSession_ = 1;
  std::map<CK_SLOT_ID, bool> loggedIn_;
  std::map<CK_SLOT_ID, int> logins_;  // logins ended so far, by slot
};

}  // namespace fakep11
