/*
 * Implements the Windows store backend over CertStoreOps. Every read opens the named system store,
 * walks its contexts through eachCert and closes it again, so no store handle outlives a call.
 * Sign keeps a duplicate of the first matching context past the walk and hands it to
 * signWithContext. signWithContext acquires the CNG key and tries ncryptSign twice: first with the
 * SHA1 algorithm name, then with a ready DigestInfo.
 */
#include "signer/winstore/winstore.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/scope_exit.h"
#include "base/unicode.h"
#include "certmeta/certinfo.h"
#include "sign/sign.h"

namespace signer {
namespace {

// The algorithm name of path 1, shared read-only by every signing call.
constexpr char16_t kSHA1AlgId[] = u"SHA1";
// Static storage, so the pointer to kSHA1AlgId it holds stays valid for every NCryptSignHash call.
constexpr BcryptPkcs1PaddingInfo kSHA1Padding{kSHA1AlgId};

// Owners of the platform's handles whose release follows a rule; the plain ones are scope
// guards where they are taken.

// The context the enumeration currently stands on. Handing it back to the enumeration
// releases it; a walk that stops early releases it here.
class EnumCursor {
 public:
  explicit EnumCursor(CertStoreOps& ops) : ops_(ops) {}
  EnumCursor(const EnumCursor&) = delete;
  EnumCursor& operator=(const EnumCursor&) = delete;
  ~EnumCursor() {
    if (ctx_ != 0) ops_.CertFreeCertificateContext(ctx_);
  }
  // Passes the current context as previous, so the enumeration frees it. At the end the platform
  // returns 0, and the destructor has nothing left to free.
  Handle Next(Handle store) {
    ctx_ = ops_.CertEnumCertificatesInStore(store, ctx_);
    return ctx_;
  }

 private:
  CertStoreOps& ops_;
  Handle ctx_ = 0;
};

// A key handle from CryptAcquireCertificatePrivateKey, released only when the platform says
// the caller must. A CNG key is released with NCryptFreeObject; the CryptoAPI provider handle
// some platforms hand out despite the CNG-only flag needs CryptReleaseContext instead.
class AcquiredKeyOwner {
 public:
  AcquiredKeyOwner(CertStoreOps& ops, AcquiredKey key) : ops_(ops), key_(key) {}
  AcquiredKeyOwner(const AcquiredKeyOwner&) = delete;
  AcquiredKeyOwner& operator=(const AcquiredKeyOwner&) = delete;
  ~AcquiredKeyOwner() {
    // A key the platform still owns (CallerFreeProv false) is neither freed nor released.
    if (!key_.CallerFreeProv) return;
    if (key_.KeySpec == kCertNCryptKeySpec) {
      ops_.NCryptFreeObject(key_.Key);
    } else {
      ops_.CryptReleaseContext(key_.Key, 0);
    }
  }

 private:
  CertStoreOps& ops_;
  AcquiredKey key_;
};

}  // namespace

WinStore::WinStore(CertStoreOps& ops, std::string storeName) : ops_(ops), storeName_(std::move(storeName)) {}

base::Result<Handle> WinStore::openStore() const {
  // c_str() would end the name at its first NUL, so "MY\0X" would open "MY"; such names are
  // refused instead.
  if (storeName_.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("store name %q holds a NUL character", storeName_));
  }
  const std::u16string name = base::ToUTF16(storeName_);
  return ops_.CertOpenSystemStoreW(name.c_str());
}

base::Status WinStore::eachCert(const Visit& visit) const {
  auto opened = openStore();
  if (!opened) return base::Fail(base::Errorf("open %s store: %w", storeName_, opened.error()));
  // Declared before the cursor, so it is destroyed after it: a context left by an early stop is
  // freed before the store closes.
  const base::ScopeExit closeStore([&] { ops_.CertCloseStore(*opened, 0); });
  EnumCursor cursor(ops_);
  while (const Handle ctx = cursor.Next(*opened)) {
    const auto encoded = ops_.EncodedCertificate(ctx);
    // Copied because the encoded span is valid only while ctx is, and the next call to Next
    // releases ctx.
    const base::Bytes bytes(encoded.begin(), encoded.end());
    auto stop = visit(ctx, bytes);
    if (!stop) return base::Fail(std::move(stop.error()));
    if (*stop) break;
  }
  return {};
}

bool WinStore::hasPrivateKey(Handle context) const {
  std::uint32_t size = 0;
  // The size query with null data is enough. A certificate counts as having a private key when the
  // key-provider property exists and is non-empty; the key itself is not opened.
  return ops_.CertGetCertificateContextProperty(context, kCertKeyProvInfoPropID, nullptr, &size) && size > 0;
}

base::Result<std::vector<Candidate>> WinStore::Candidates() const {
  std::vector<Candidate> out;
  auto walked = eachCert([&](Handle ctx, const base::Bytes& encoded) -> base::Result<bool> {
    auto cert = crypto::Certificate::Parse(encoded);
    // Certificates that fail to parse are skipped without an error; returning false keeps the walk
    // going over the whole store.
    if (cert) out.push_back(Candidate{std::move(*cert), hasPrivateKey(ctx)});
    return false;
  });
  if (!walked) return base::Fail(std::move(walked.error()));
  return out;
}

base::Result<Signature> WinStore::Sign(std::string_view thumbprint, std::span<const std::uint8_t> digest) const {
  // Checked before the store is opened, so a wrong length never reaches the platform.
  if (digest.size() != 32) return base::Fail(ErrDigestLength);

  Handle duplicate = 0;
  base::Bytes der;
  auto walked = eachCert([&](Handle ctx, const base::Bytes& encoded) -> base::Result<bool> {
    auto cert = crypto::Certificate::Parse(encoded);
    if (!cert || certmeta::Thumbprint(**cert) != thumbprint) return false;
    // The walk releases ctx when it ends, so a duplicate reference keeps the context alive for
    // signing. Returning true stops the walk at the first match.
    duplicate = ops_.CertDuplicateCertificateContext(ctx);
    der = encoded;
    return true;
  });
  // Released after everything else, on every way out.
  const base::ScopeExit releaseDuplicate([&] {
    if (duplicate != 0) ops_.CertFreeCertificateContext(duplicate);
  });
  if (!walked) return base::Fail(std::move(walked.error()));
  if (duplicate == 0) return base::Fail(ErrNoCertificate);

  auto signature = signWithContext(duplicate, digest, logf_);
  if (!signature) return base::Fail(std::move(signature.error()));
  return Signature{std::move(*signature), std::move(der)};
}

base::Result<base::Bytes> WinStore::signWithContext(Handle context, std::span<const std::uint8_t> digest,
                                                    const base::Logf& log) const {
  auto acquired = ops_.CryptAcquireCertificatePrivateKey(context, kCryptAcquireOnlyNCryptKeyFlag, nullptr);
  if (!acquired) return base::Fail(base::Errorf("acquire private key: %w", acquired.error()));
  // The owner is made before the key-type check, so a refused key is still released.
  const AcquiredKeyOwner owner(ops_, *acquired);
  if (acquired->KeySpec != kCertNCryptKeySpec) {
    return base::Fail(
        "certificate's key is not a CNG (NCrypt) key; a legacy CSP-only token is not supported");
  }
  const Handle key = acquired->Key;

  const auto inner = sign::InnerSHA1(digest);
  if (!inner) return base::Fail(inner.error());
  auto path1 = ncryptSign(key, &kSHA1Padding, *inner);
  if (path1) {
    log("cng sign path=1 (pszAlgId=SHA1)");
    return path1;
  }

  // Path 2 hands NCryptSignHash the ready DigestInfo with null padding info, so the key storage
  // provider pads the bytes as given without adding an algorithm identifier.
  const auto digestInfo = sign::DigestInfoSHA1(digest);
  if (!digestInfo) return base::Fail(digestInfo.error());
  auto path2 = ncryptSign(key, nullptr, *digestInfo);
  if (path2) {
    log("cng sign path=2 (raw DigestInfo fallback); path 1 refused by this KSP: %v", path1.error());
    return path2;
  }
  // Only path 2's error is wrapped, so a caller testing the cause sees path 2's failure; path 1's
  // appears as text only.
  return base::Fail(
      base::Errorf("NCryptSignHash failed on both paths: path1=%v; path2=%w", path1.error(), path2.error()));
}

base::Result<base::Bytes> WinStore::ncryptSign(Handle key, const BcryptPkcs1PaddingInfo* padding,
                                               std::span<const std::uint8_t> input) const {
  std::uint32_t size = 0;
  std::uint32_t status = ops_.NCryptSignHash(key, padding, input, nullptr, 0, &size, kBCryptPadPKCS1);
  // A zero size counts as failure even with a success status, since there would be no buffer to
  // fill.
  if (status != 0 || size == 0) {
    return base::Fail(base::Errorf("NCryptSignHash sizing failed: status 0x%x", status));
  }
  base::Bytes out(size);
  status = ops_.NCryptSignHash(key, padding, input, out.data(), size, &size, kBCryptPadPKCS1);
  if (status != 0) return base::Fail(base::Errorf("NCryptSignHash failed: status 0x%x", status));
  // The second call may report fewer bytes than the sizing call did; the unused tail is cut off.
  if (size < out.size()) out.resize(size);
  return out;
}

}  // namespace signer
