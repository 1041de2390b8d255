// A signing store for handler tests: a fixed list of candidates or a failure, scripted
// Sign answers, and a record of the calls it received. Safe across threads like a real one.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "signer/store.h"

namespace testsupport {

class FakeStore : public signer::Store {
 public:
  struct SignCall {
    std::string thumbprint;
    base::Bytes digest;
  };
  using SignFn = std::function<base::Result<signer::Signature>(std::string_view thumbprint,
                                                               std::span<const std::uint8_t> digest)>;

  std::vector<signer::Candidate> candidates;
  std::optional<base::Error> candidatesError;  // when set, Candidates fails with it
  std::string name = "fake";
  SignFn sign;  // when unset, Sign answers ErrNoCertificate

  base::Result<std::vector<signer::Candidate>> Candidates() const override;
  std::string Name() const override { return name; }
  base::Result<signer::Signature> Sign(std::string_view thumbprint,
                                       std::span<const std::uint8_t> digest) const override;

  int candidatesCalls() const;
  std::vector<SignCall> signCalls() const;

 private:
  mutable std::mutex mu_;
  mutable int candidatesCalls_ = 0;
  mutable std::vector<SignCall> signCalls_;
};

}  // namespace testsupport
