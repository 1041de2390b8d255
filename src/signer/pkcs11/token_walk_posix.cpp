// The token walk and the store's memory of tokens.
#include "signer/pkcs11/token_walk.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "certmeta/certinfo.h"

namespace signer::pkcs11 {

namespace {

// What an earlier walk of the same token read, by object handle.
struct Before {
  std::map<CK_OBJECT_HANDLE, const CertObject*> certs;
  std::map<std::pair<CK_OBJECT_CLASS, CK_OBJECT_HANDLE>, const KeyObject*> keys;

  explicit Before(const TokenState* previous) {
    if (previous == nullptr) return;
    for (const CertObject& o : previous->objects) certs.emplace(o.handle, &o);
    for (const KeyObject& k : previous->keys) keys.emplace(std::pair(k.cls, k.handle), &k);
  }
  const CertObject* cert(CK_OBJECT_HANDLE h) const {
    auto it = certs.find(h);
    return it == certs.end() ? nullptr : it->second;
  }
  const KeyObject* key(CK_OBJECT_CLASS cls, CK_OBJECT_HANDLE h) const {
    auto it = keys.find(std::pair(cls, h));
    return it == keys.end() ? nullptr : it->second;
  }
};

// A certificate object's value and CKA_ID in one read (two for an object not seen before);
// the certificate is parsed again only when its value changed.
base::Result<std::optional<CertObject>> readCert(const Session& s, CK_OBJECT_HANDLE handle, const CertObject* before) {
  static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {CKA_VALUE, CKA_ID};
  std::vector<std::size_t> sizes;
  if (before != nullptr) sizes = {before->valueSize, before->id.size()};
  auto read = readAttributes(s, handle, kTypes, sizes);
  if (!read) return base::Fail(std::move(read.error()));
  const std::optional<base::Bytes>& value = (*read)[0];
  const std::optional<base::Bytes>& id = (*read)[1];
  if (!value || value->empty()) return std::optional<CertObject>{};  // no value to read: passed over
  CertObject o{handle, id.value_or(base::Bytes{}), nullptr, "", value->size()};
  if (before != nullptr && before->cert && before->cert->Der() == *value) {
    o.cert = before->cert;
    o.thumbprint = before->thumbprint;
  } else if (auto cert = crypto::Certificate::Parse(*value)) {
    o.cert = std::move(*cert);
    o.thumbprint = certmeta::Thumbprint(*o.cert);
  }
  return std::optional<CertObject>(std::move(o));
}

// The key objects of a class with their CKA_IDs.
base::Status readKeys(const Session& s, CK_OBJECT_CLASS cls, std::vector<KeyObject>& out) {
  auto handles = findByClass(s, cls);
  if (!handles) return base::Fail(std::move(handles.error()));
  static constexpr CK_ATTRIBUTE_TYPE kId[] = {CKA_ID};
  for (const CK_OBJECT_HANDLE h : *handles) {
    auto id = readAttributes(s, h, kId);
    if (!id) return base::Fail(std::move(id.error()));
    out.push_back({cls, h, (*id)[0].value_or(base::Bytes{})});
  }
  return {};
}

// The certificates to offer: one per thumbprint, the first object with a key winning, and the
// key flag as TokenCert describes it.
std::vector<TokenCert> offered(const TokenState& t) {
  std::set<base::Bytes> keyIds;
  for (const KeyObject& k : t.keys) {
    if (!k.id.empty()) keyIds.insert(k.id);
  }
  const bool keysHidden = t.info.loginRequired() && t.keys.empty();
  std::vector<TokenCert> out;
  std::map<std::string, std::size_t> byThumbprint;
  for (std::size_t i = 0; i < t.objects.size(); ++i) {
    const CertObject& o = t.objects[i];
    if (!o.cert) continue;
    const bool hasKey = !o.id.empty() && (keyIds.contains(o.id) || keysHidden);
    auto [at, added] = byThumbprint.try_emplace(o.thumbprint, out.size());
    if (added) {
      out.push_back({i, hasKey});
    } else if (hasKey && !out[at->second].hasKey) {
      out[at->second] = {i, hasKey};
    }
  }
  return out;
}

}  // namespace

namespace {

// A token's first walk: the X.509 certificates, then the private and the public keys, one
// search each.
base::Status readByClass(const Session& session, TokenState& state) {
  auto certs = findByClass(session, CKO_CERTIFICATE);
  if (!certs) return base::Fail(std::move(certs.error()));
  for (const CK_OBJECT_HANDLE h : *certs) {
    auto o = readCert(session, h, nullptr);
    if (!o) return base::Fail(std::move(o.error()));
    if (*o) state.objects.push_back(std::move(**o));
  }
  for (const CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    if (auto read = readKeys(session, cls, state.keys); !read) return base::Fail(std::move(read.error()));
  }
  return {};
}

// A walk of a token seen before: one search over every object in sight. An object known by
// its handle is what it was: a certificate's value and CKA_ID are read again (in one call),
// a key is not read at all (the key flag is only the listing's guess: a signature finds its
// key by CKA_ID after the login, and looks again for the key of a certificate listed
// without one); any other object is asked what it is first.
base::Status readSeenBefore(const Session& session, const TokenState& previous, TokenState& state) {
  CK_ATTRIBUTE anything{};
  auto handles = findObjects(session, std::span(&anything, 0));
  if (!handles) return base::Fail(std::move(handles.error()));
  const Before before(&previous);
  static constexpr CK_ATTRIBUTE_TYPE kWhat[] = {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_ID};
  for (const CK_OBJECT_HANDLE h : *handles) {
    if (const CertObject* known = before.cert(h)) {
      auto o = readCert(session, h, known);
      if (!o) return base::Fail(std::move(o.error()));
      if (*o) {
        state.objects.push_back(std::move(**o));
        continue;
      }
    }
    if (const KeyObject* known = before.key(CKO_PRIVATE_KEY, h)) {
      state.keys.push_back(*known);
      continue;
    }
    if (const KeyObject* known = before.key(CKO_PUBLIC_KEY, h)) {
      state.keys.push_back(*known);
      continue;
    }
    auto what = readAttributes(session, h, kWhat);
    if (!what) return base::Fail(std::move(what.error()));
    const auto number = [](const std::optional<base::Bytes>& b) -> std::optional<CK_ULONG> {
      CK_ULONG v = 0;
      if (!b || b->size() != sizeof v) return std::nullopt;
      std::memcpy(&v, b->data(), sizeof v);
      return v;
    };
    const auto cls = number((*what)[0]);
    if (cls == CKO_CERTIFICATE && number((*what)[1]) == CKC_X_509) {
      auto o = readCert(session, h, nullptr);
      if (!o) return base::Fail(std::move(o.error()));
      if (*o) state.objects.push_back(std::move(**o));
    } else if (cls == CKO_PRIVATE_KEY || cls == CKO_PUBLIC_KEY) {
      state.keys.push_back({*cls, h, (*what)[2].value_or(base::Bytes{})});
    }
  }
  return {};
}

// Reads the certificate and key objects into state over the resident session.
base::Status readObjects(ResidentSession& resident, const TokenState* previous, TokenState& state) {
  const std::lock_guard<std::mutex> guard(resident.mu);
  if (previous == nullptr) return readByClass(resident.session, state);
  return readSeenBefore(resident.session, *previous, state);
}

}  // namespace

base::Result<TokenStatePtr> walkToken(CK_FUNCTION_LIST* fl, TokenPlace place, std::string moduleName,
                                      const TokenState* previous) {
  auto info = tokenInfo(fl, place.second);
  if (!info) return base::Fail(std::move(info.error()));
  if (previous != nullptr && !previous->sameToken(*info)) previous = nullptr;  // another token: afresh
  auto state = std::make_shared<TokenState>();
  state->place = place;
  state->module = std::move(moduleName);
  state->info = std::move(*info);
  if (previous != nullptr) state->sha1Mechanism.store(previous->sha1Mechanism.load());
  if (!state->info.initialised()) return TokenStatePtr(state);  // a blank token holds nothing yet

  // The session of the earlier walk, while it lasts; one that the module has ended is
  // replaced, and the token then read afresh (its handles may have changed with it).
  for (int attempt = 0;; ++attempt) {
    ResidentPtr resident = previous != nullptr ? previous->resident : nullptr;
    if (!resident) {
      auto session = Session::open(fl, place.second);
      if (!session) return base::Fail(std::move(session.error()));
      resident = std::make_shared<ResidentSession>(std::move(*session));
    }
    state->resident = resident;
    auto read = readObjects(*resident, previous, *state);
    if (read) break;
    if (attempt > 0 || previous == nullptr || !base::Is(read.error(), ErrTokenGone)) {
      return base::Fail(std::move(read.error()));
    }
    previous = nullptr;
    state->objects.clear();
    state->keys.clear();
  }
  state->certs = offered(*state);
  return TokenStatePtr(state);
}

TokenStatePtr TokenMemory::get(TokenPlace place) const {
  const std::lock_guard<std::mutex> guard(mu_);
  auto it = tokens_.find(place);
  return it == tokens_.end() ? nullptr : it->second;
}

void TokenMemory::put(TokenStatePtr state) {
  const std::lock_guard<std::mutex> guard(mu_);
  tokens_[state->place] = std::move(state);
}

void TokenMemory::forget(TokenPlace place) {
  const std::lock_guard<std::mutex> guard(mu_);
  tokens_.erase(place);
}

void TokenMemory::keepOnly(std::size_t module, const std::vector<CK_SLOT_ID>& slots) {
  const std::lock_guard<std::mutex> guard(mu_);
  std::erase_if(tokens_, [&](const auto& entry) {
    return entry.first.first == module && std::ranges::find(slots, entry.first.second) == slots.end();
  });
}

std::pair<TokenStatePtr, const TokenCert*> TokenMemory::find(std::string_view thumbprint) const {
  const std::lock_guard<std::mutex> guard(mu_);
  for (const auto& [place, state] : tokens_) {
    for (const TokenCert& c : state->certs) {
      if (state->object(c).thumbprint == thumbprint) return {state, &c};
    }
  }
  return {nullptr, nullptr};
}

}  // namespace signer::pkcs11
