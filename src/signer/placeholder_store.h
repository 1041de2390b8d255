// A stand-in signing store that lists no certificate, carrying the name of the backend
// that belongs in its place. It lets the service run where no real store is wired in.
#pragma once

#include <string>

#include "signer/store.h"

namespace signer {

class PlaceholderStore final : public Store, public Logger {
 public:
  explicit PlaceholderStore(std::string name) : name_(std::move(name)) {}

  base::Result<std::vector<Candidate>> Candidates() const override { return std::vector<Candidate>{}; }
  std::string Name() const override { return name_; }
  // ErrDigestLength for a digest that is not 32 bytes, otherwise ErrNoCertificate.
  base::Result<Signature> Sign(std::string_view thumbprint, std::span<const std::uint8_t> digest) const override;
  void SetLogf(base::Logf logf) override { logf_ = std::move(logf); }

 private:
  std::string name_;
  base::Logf logf_;
};

}  // namespace signer
