/*
 * Serves scripted candidates and signatures while counting calls under a mutex. Only the counters
 * are locked; the script fields are read unlocked, so they have to be set before other threads
 * call in.
 */
#include "support/fake_store.h"

namespace testsupport {

base::Result<std::vector<signer::Candidate>> FakeStore::Candidates() const {
  {
    std::lock_guard lock(mu_);
    ++candidatesCalls_;
  }
  if (candidatesError) return base::Fail(*candidatesError);
  return candidates;
}

base::Result<signer::Signature> FakeStore::Sign(std::string_view thumbprint,
                                                std::span<const std::uint8_t> digest) const {
  {
    std::lock_guard lock(mu_);
    // The call is recorded before the scripted function runs, so failing signs are counted too.
    signCalls_.push_back({std::string(thumbprint), base::Bytes(digest.begin(), digest.end())});
  }
  if (sign) return sign(thumbprint, digest);
  return base::Fail(signer::ErrNoCertificate);
}

int FakeStore::candidatesCalls() const {
  std::lock_guard lock(mu_);
  return candidatesCalls_;
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep signing.
std::vector<FakeStore::SignCall> FakeStore::signCalls() const {
  std::lock_guard lock(mu_);
  return signCalls_;
}

}  // namespace testsupport
