// The signing-store interface the HTTP API talks to: list the certificates that might sign,
// name the backend, sign a digest with the certificate of a given thumbprint.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "certmeta/certinfo.h"
#include "crypto/crypto.h"

namespace signer {

struct Candidate {
  crypto::CertPtr Certificate;
  bool HasPrivateKey = false;
};

struct Signature {
  base::Bytes signature;
  base::Bytes certificate;  // DER of the signing certificate
};

// The two fixed errors of Sign, recognised by identity.
inline const base::Error ErrNoCertificate{"no certificate with that thumbprint"};
inline const base::Error ErrDigestLength{"digest must be 32 bytes (a SHA-256 of the canonical text)"};
// The cause of a SignFor that gave up because its cancel fired (nothing was signed), and of
// a CandidatesFor that stopped for it.
inline const base::Error ErrCancelled{"the request was withdrawn before the signature"};

// Safe to call from several request threads at once.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<std::vector<Candidate>> Candidates() const = 0;
  // The listing on behalf of a request: a store that may be slow to read (tokens) stops once
  // cancel fires, with an error that wraps ErrCancelled. Others list as Candidates does.
  virtual base::Result<std::vector<Candidate>> CandidatesFor(std::stop_token /*cancel*/) const {
    return Candidates();
  }
  virtual std::string Name() const = 0;
  // RSASSA-PKCS1-v1_5 with SHA-1 over the 32 digest bytes, by the certificate whose
  // thumbprint equals the given text byte for byte.
  virtual base::Result<Signature> Sign(std::string_view thumbprint, std::span<const std::uint8_t> digest) const = 0;
  // Sign on behalf of a page: a store that asks the user for a PIN itself names the
  // requesting origin in its dialog, and gives up (no dialog, or the dialog closed, and no
  // signature) once cancel fires, with an error that wraps ErrCancelled. Others sign as
  // Sign does.
  virtual base::Result<Signature> SignFor(std::string_view thumbprint, std::span<const std::uint8_t> digest,
                                          std::string_view /*origin*/, std::stop_token /*cancel*/) const {
    return Sign(thumbprint, digest);
  }
};

// Optional: a store that logs receives the program's log function before serving starts.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void SetLogf(base::Logf logf) = 0;
};

// Describes every candidate of the store, in the store's order; the listing stops (an error
// wrapping ErrCancelled) once cancel fires.
base::Result<std::vector<certmeta::CertInfo>> Describe(const Store& store, base::Instant now,
                                                       const crypto::CertPool* roots,
                                                       const crypto::CertPool* intermediates,
                                                       std::stop_token cancel = {});

}  // namespace signer
