// The walk over a token's objects, and what the store remembers of each token between
// requests: its identity (slot, serial and label), its certificate objects with their handles,
// CKA_IDs and thumbprints, its key objects, and a session kept open on it. A walk of a token
// seen before makes one search over every object, reads each certificate object once (value
// and CKA_ID in one call, with buffers of the sizes they had), parses only what changed, and
// reads no key object it knew by its handle; a token whose identity changed, or that was
// gone, is walked afresh.
#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "signer/pkcs11/calls.h"
#include "signer/pkcs11/token_lock.h"

namespace signer::pkcs11 {

// One certificate object as read from the token.
struct CertObject {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  base::Bytes id;           // CKA_ID; may be empty
  crypto::CertPtr cert;     // null when the value does not parse
  std::string thumbprint;   // empty when the value does not parse
  std::size_t valueSize = 0;
};

// One key object (private or public) as read from the token.
struct KeyObject {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  base::Bytes id;
};

// A session the store keeps open on a token while it remembers it. Object handles stay
// valid only while the application has a session with the token (SoftHSM gives new ones
// once the last session closes), so the walks of a token seen before read over this one,
// which also spares a session's opening and closing. One caller at a time; closed when the
// last state that holds it is dropped.
struct ResidentSession {
  explicit ResidentSession(Session s) : session(std::move(s)) {}
  std::mutex mu;
  Session session;
};
using ResidentPtr = std::shared_ptr<ResidentSession>;

// A certificate the store offers: one per thumbprint on a token.
struct TokenCert {
  std::size_t objectIndex = 0;  // its place in TokenState::objects
  // The listing's key flag. True when a key object with the certificate's CKA_ID is in
  // sight, and also when the token requires a login and shows no key object at all: such a
  // token keeps its keys out of sight until the login, so whether this certificate has one
  // is known only then (a signature finds out after the PIN, and says so when there is none).
  // False for a certificate without a CKA_ID, or on a token that shows keys but none with
  // this CKA_ID.
  bool hasKey = false;
};

// What a walk found on one token.
struct TokenState {
  TokenPlace place;
  std::string module;  // the module's name, for log lines
  TokenInfo info;
  std::vector<CertObject> objects;  // every certificate object, in the token's order
  std::vector<KeyObject> keys;
  std::vector<TokenCert> certs;     // the parsable ones, the same certificate once
  ResidentPtr resident;             // null for a blank token
  // Whether the token signs with CKM_SHA1_RSA_PKCS: -1 not asked yet, 0 no, 1 yes.
  mutable std::atomic<int> sha1Mechanism{-1};

  bool sameToken(const TokenInfo& now) const { return now.serial == info.serial && now.label == info.label; }
  const CertObject& object(const TokenCert& c) const { return objects[c.objectIndex]; }
};
using TokenStatePtr = std::shared_ptr<const TokenState>;

// Reads the token in the slot: its information, then (for an initialised token, over the
// resident session of previous or a new one) every X.509 certificate object with its value
// and CKA_ID, and every key object's CKA_ID. previous, when it is the same token, lends its
// resident session, the sizes of the values, the certificates already parsed and the
// CKA_IDs of the key objects it knew.
base::Result<TokenStatePtr> walkToken(CK_FUNCTION_LIST* fl, TokenPlace place, std::string moduleName,
                                      const TokenState* previous);

// The store's memory of the tokens, safe across threads. Entries are replaced whole.
class TokenMemory {
 public:
  TokenStatePtr get(TokenPlace place) const;
  void put(TokenStatePtr state);
  void forget(TokenPlace place);
  // Forgets every token of the module that is not in one of the slots.
  void keepOnly(std::size_t module, const std::vector<CK_SLOT_ID>& slots);
  // The first remembered certificate with that thumbprint, in module and slot order.
  std::pair<TokenStatePtr, const TokenCert*> find(std::string_view thumbprint) const;

 private:
  mutable std::mutex mu_;
  std::map<TokenPlace, TokenStatePtr> tokens_;
};

}  // namespace signer::pkcs11
