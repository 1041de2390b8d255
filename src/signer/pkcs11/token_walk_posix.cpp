// The token walk and the store's memory of tokens.
#include "signer/pkcs11/token_walk.h"

#include <algorithm>
#include <set>

#include "certmeta/certinfo.h"

namespace signer::pkcs11 {

namespace {

const CertObject* previousObject(const TokenState* previous, CK_OBJECT_HANDLE handle) {
  if (previous == nullptr) return nullptr;
  for (const CertObject& o : previous->objects) {
    if (o.handle == handle) return &o;
  }
  return nullptr;
}

const KeyObject* previousKey(const TokenState* previous, CK_OBJECT_CLASS cls, CK_OBJECT_HANDLE handle) {
  if (previous == nullptr) return nullptr;
  for (const KeyObject& k : previous->keys) {
    if (k.cls == cls && k.handle == handle) return &k;
  }
  return nullptr;
}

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

base::Status readKeys(const Session& s, CK_OBJECT_CLASS cls, const TokenState* previous, std::vector<KeyObject>& out) {
  auto handles = findByClass(s, cls);
  if (!handles) return base::Fail(std::move(handles.error()));
  static constexpr CK_ATTRIBUTE_TYPE kId[] = {CKA_ID};
  for (const CK_OBJECT_HANDLE h : *handles) {
    std::vector<std::size_t> sizes;
    if (const KeyObject* before = previousKey(previous, cls, h)) sizes = {before->id.size()};
    auto id = readAttributes(s, h, kId, sizes);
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

  auto session = Session::open(fl, place.second);
  if (!session) return base::Fail(std::move(session.error()));
  auto certs = findByClass(*session, CKO_CERTIFICATE);
  if (!certs) return base::Fail(std::move(certs.error()));
  for (const CK_OBJECT_HANDLE h : *certs) {
    auto o = readCert(*session, h, previousObject(previous, h));
    if (!o) return base::Fail(std::move(o.error()));
    if (*o) state->objects.push_back(std::move(**o));
  }
  for (const CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    if (auto read = readKeys(*session, cls, previous, state->keys); !read) return base::Fail(std::move(read.error()));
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
