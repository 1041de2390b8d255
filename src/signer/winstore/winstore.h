// The Windows certificate-store backend: lists the certificates of the user's "MY" store
// and signs with a certificate's CNG key (the algorithm name first, a ready-made DigestInfo
// as the fallback). The logic works over CertStoreOps; the real calls are Windows-only.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/error.h"
#include "base/log.h"
#include "signer/winstore/cert_store_ops.h"
#include "signer/store.h"

namespace signer {

class WinStore final : public Store, public Logger {
 public:
  // ops must outlive the store.
  explicit WinStore(CertStoreOps& ops, std::string storeName = "MY");

  base::Result<std::vector<Candidate>> Candidates() const override;
  std::string Name() const override { return "winstore"; }
  base::Result<Signature> Sign(std::string_view thumbprint, std::span<const std::uint8_t> digest) const override;
  // Before serving starts only: the store is read without a lock afterwards.
  void SetLogf(base::Logf logf) override { logf_ = std::move(logf); }

  // Building blocks, reachable for tests.

  base::Result<Handle> openStore() const;
  // visit gets each context (valid during the call only) and a private copy of its encoded
  // bytes, and answers whether to stop. Its error ends the walk and comes back unchanged.
  using Visit = std::function<base::Result<bool>(Handle context, const base::Bytes& encoded)>;
  base::Status eachCert(const Visit& visit) const;
  bool hasPrivateKey(Handle context) const;
  base::Result<base::Bytes> signWithContext(Handle context, std::span<const std::uint8_t> digest,
                                            const base::Logf& log) const;
  base::Result<base::Bytes> ncryptSign(Handle key, const BcryptPkcs1PaddingInfo* padding,
                                       std::span<const std::uint8_t> input) const;

 private:
  CertStoreOps& ops_;
  std::string storeName_;
  base::Logf logf_;  // default-made: logs nothing
};

#if defined(_WIN32)
// The real crypt32/ncrypt calls; stateless, shared by every store.
CertStoreOps& SystemCertStoreOps();
// A WinStore over "MY" with the real calls and no log function yet.
std::shared_ptr<Store> NewWinStore();
#endif

}  // namespace signer
