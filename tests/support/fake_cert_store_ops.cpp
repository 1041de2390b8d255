/*
 * Scripts the certificate-store and key calls for the store backend. Each call is appended to
 * calls, and every handle it hands out is tracked. Enumeration contexts are 0x100 plus the entry
 * index and duplicates are 0x200 plus the index; both sit in liveRefs_ until they are released.
 * storeOpen_ and keyLive_ follow the single store and key. Misuse adds a gtest failure but does
 * not stop the call, so the test can still see the whole sequence. Outstanding reports whatever
 * was never released.
 */
#include "support/fake_cert_store_ops.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "base/unicode.h"

namespace testsupport {
namespace {

// Contexts from the enumeration are 0x100 + entry, duplicates 0x200 + entry.
constexpr signer::Handle kEnumBase = 0x100;
constexpr signer::Handle kDupBase = 0x200;

}  // namespace

// Each range is 256 handles wide. For example, 0x203 names "dup3" and 0x105 names "ctx5"; anything
// else is shown in hex.
std::string FakeCertStoreOps::HandleName(signer::Handle h) const {
  if (h == 0) return "null";
  if (h == kStore) return "store";
  if (h == kKey) return "key";
  if (h >= kDupBase && h < kDupBase + 0x100) return base::Sprintf("dup%d", h - kDupBase);
  if (h >= kEnumBase && h < kEnumBase + 0x100) return base::Sprintf("ctx%d", h - kEnumBase);
  return base::Sprintf("0x%x", h);
}

std::vector<std::string> FakeCertStoreOps::Outstanding() const {
  std::vector<std::string> out;
  if (storeOpen_) out.push_back("store");
  for (signer::Handle h : liveRefs_) out.push_back(HandleName(h));
  if (keyLive_) out.push_back("key");
  return out;
}

std::size_t FakeCertStoreOps::EntryOf(signer::Handle context) const {
  if (!liveRefs_.contains(context)) ADD_FAILURE() << "use of a released or unknown context " << HandleName(context);
  // Masking maps contexts and their duplicates to the same entry: 0x203 - 0x100 = 0x103, and 0x103
  // & 0xff gives 3. The index is returned even after a failure, and entries.at throws when it is
  // out of range.
  return (context - kEnumBase) & 0xff;
}

void FakeCertStoreOps::Release(signer::Handle context) {
  // A count of zero means the handle was never live or was already freed, which is how double
  // frees are caught.
  if (liveRefs_.erase(context) == 0) ADD_FAILURE() << "release of a released or unknown context " << HandleName(context);
}

base::Result<signer::Handle> FakeCertStoreOps::CertOpenSystemStoreW(const char16_t* name) {
  // The call is recorded before openError is checked, so failed opens still show up in calls.
  calls.push_back("CertOpenSystemStoreW " + base::FromUTF16(name));
  if (openError) return base::Fail(*openError);
  if (storeOpen_) ADD_FAILURE() << "store opened twice without closing";
  storeOpen_ = true;
  // Reopening restarts the enumeration from the first entry.
  enumerated_ = 0;
  return kStore;
}

signer::Handle FakeCertStoreOps::CertEnumCertificatesInStore(signer::Handle store, signer::Handle previous) {
  if (store != kStore || !storeOpen_) ADD_FAILURE() << "enumeration of a store that is not open";
  // The previous context is released here. If the caller also frees it, that shows up as a release
  // of a released context.
  if (previous != 0) Release(previous);
  signer::Handle next = 0;
  // Enumeration ends with null once the entries run out or enumFailsAfter contexts have been
  // handed out. Example: three entries with enumFailsAfter 1 give ctx0, then null.
  if (enumerated_ < entries.size() && enumerated_ < enumFailsAfter) {
    next = kEnumBase + enumerated_++;
    liveRefs_.insert(next);
  }
  calls.push_back("CertEnumCertificatesInStore -> " + HandleName(next));
  return next;
}

void FakeCertStoreOps::CertCloseStore(signer::Handle store, std::uint32_t flags) {
  calls.push_back(base::Sprintf("CertCloseStore flags=%d", flags));
  if (store != kStore || !storeOpen_) ADD_FAILURE() << "close of a store that is not open";
  storeOpen_ = false;
}

std::span<const std::uint8_t> FakeCertStoreOps::EncodedCertificate(signer::Handle context) {
  return entries.at(EntryOf(context)).der;
}

bool FakeCertStoreOps::CertGetCertificateContextProperty(signer::Handle context, std::uint32_t propId, void* data,
                                                         std::uint32_t* size) {
  calls.push_back(base::Sprintf("CertGetCertificateContextProperty %s prop=%d", HandleName(context), propId));
  const Entry& e = entries.at(EntryOf(context));
  if (data != nullptr) ADD_FAILURE() << "property data asked for; only its size is expected";
  // Only size queries are supported. For another property, or an entry whose provInfoSize is
  // nullopt, false comes back and *size is left untouched.
  if (propId != signer::kCertKeyProvInfoPropID || !e.provInfoSize) return false;
  *size = *e.provInfoSize;
  return true;
}

signer::Handle FakeCertStoreOps::CertDuplicateCertificateContext(signer::Handle context) {
  // The duplicate handle comes from the entry index, so each entry can have only one live
  // duplicate. Duplicating a duplicate maps back to the same entry.
  const signer::Handle dup = kDupBase + EntryOf(context);
  if (liveRefs_.contains(dup)) ADD_FAILURE() << "a second duplicate of " << HandleName(context);
  liveRefs_.insert(dup);
  calls.push_back("CertDuplicateCertificateContext " + HandleName(context) + " -> " + HandleName(dup));
  return dup;
}

void FakeCertStoreOps::CertFreeCertificateContext(signer::Handle context) {
  calls.push_back("CertFreeCertificateContext " + HandleName(context));
  Release(context);
}

base::Result<signer::AcquiredKey> FakeCertStoreOps::CryptAcquireCertificatePrivateKey(signer::Handle context,
                                                                                      std::uint32_t flags,
                                                                                      void* parameters) {
  calls.push_back(base::Sprintf("CryptAcquireCertificatePrivateKey %s flags=0x%x", HandleName(context), flags));
  // Called only to check that the context is live.
  EntryOf(context);
  if (parameters != nullptr) ADD_FAILURE() << "acquisition with parameters";
  // The key counts as owned only when CallerFreeProv is set. Freeing a key that is not owned is
  // reported as a failure.
  if (acquire && acquire->CallerFreeProv) keyLive_ = true;
  return acquire;
}

std::uint32_t FakeCertStoreOps::NCryptSignHash(signer::Handle key, const signer::BcryptPkcs1PaddingInfo* padding,
                                               std::span<const std::uint8_t> input, std::uint8_t* output,
                                               std::uint32_t outputSize, std::uint32_t* resultSize,
                                               std::uint32_t flags) {
  const std::string algId = padding != nullptr ? base::FromUTF16(padding->PszAlgId) : "";
  calls.push_back(base::Sprintf("NCryptSignHash %s pad=%s in=%d out=%d flags=%d", HandleName(key),
                                padding != nullptr ? algId : std::string("none"), input.size(), outputSize, flags));
  signCalls.push_back({algId, base::Bytes(input.begin(), input.end()), output == nullptr});
  // Calls that pass padding information get path1; calls without it get path2.
  const SignAnswer& a = padding != nullptr ? path1 : path2;
  // A null output is a sizing call: it reports the scripted size and sizeStatus and writes no
  // signature.
  if (output == nullptr) {
    *resultSize = a.size;
    return a.sizeStatus;
  }
  if (a.signStatus != 0) return a.signStatus;
  // The copy is cut to fit the caller's buffer. Example: a 300-byte scripted signature with
  // outputSize 256 copies 256 bytes and reports 256.
  const std::size_t n = std::min<std::size_t>(a.signature.size(), outputSize);
  std::copy_n(a.signature.begin(), n, output);
  *resultSize = static_cast<std::uint32_t>(n);
  return 0;
}

void FakeCertStoreOps::NCryptFreeObject(signer::Handle key) {
  calls.push_back("NCryptFreeObject " + HandleName(key));
  // NCryptFreeObject and CryptReleaseContext share the single keyLive_ flag, so either one
  // releases the key and a second release fails.
  if (!keyLive_) ADD_FAILURE() << "NCryptFreeObject of a key the caller need not free";
  keyLive_ = false;
}

void FakeCertStoreOps::CryptReleaseContext(signer::Handle provider, std::uint32_t flags) {
  calls.push_back(base::Sprintf("CryptReleaseContext %s flags=%d", HandleName(provider), flags));
  if (!keyLive_) ADD_FAILURE() << "CryptReleaseContext of a handle the caller need not free";
  keyLive_ = false;
}

}  // namespace testsupport
