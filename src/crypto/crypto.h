// The crypto facade: parsed X.509 certificates, certificate pools, chain verification,
// SHA-1/SHA-256, RSASSA-PKCS1-v1_5 verification and PEM decoding. The certificate fields
// are read by our own DER reader (der.h) so that both builds describe a certificate the
// same way to the byte; the backend (OpenSSL 3 on Linux, crypt32/bcrypt on Windows) does the
// hashing, signatures and path validation, and keeps its own parse of each certificate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/codec.h"
#include "base/error.h"

namespace crypto {

using base::Bytes;

// One attribute of a distinguished name, in certificate order.
struct Attribute {
  std::string oid;    // dotted form, "2.5.4.3"
  std::string value;  // the text: UTF-8; a T61String's bytes as they stand; BMPString converted
  unsigned tag = 0;   // the ASN.1 universal tag of the string type (12 UTF8String, 19 PrintableString, 20 T61String, ...)
};
using Name = std::vector<Attribute>;

enum class KeyKind { kRSA, kEC, kOther };

struct RsaPublicKey {
  Bytes modulus;   // big-endian, no leading zero byte
  Bytes exponent;  // big-endian
  std::size_t Bits() const;
};

// Key usage bits as numbered in RFC 5280: bit 0 is digitalSignature (the first bit of the
// BIT STRING), bit 1 nonRepudiation (contentCommitment), ... bit 5 keyCertSign.
inline constexpr std::uint16_t kKeyUsageDigitalSignature = 1u << 0;
inline constexpr std::uint16_t kKeyUsageNonRepudiation = 1u << 1;
inline constexpr std::uint16_t kKeyUsageCertSign = 1u << 5;

class Certificate;
using CertPtr = std::shared_ptr<const Certificate>;

// The backend's own parsed form, kept beside ours (an X509* or a PCCERT_CONTEXT).
class BackendCert {
 public:
  virtual ~BackendCert() = default;
};

class Certificate {
 public:
  // Parses one DER certificate. Fails when our reader refuses it, or when crypt32 does (its
  // parse is made here); OpenSSL's parse is made on first use, and a certificate it refuses
  // never verifies.
  static base::Result<CertPtr> Parse(std::span<const std::uint8_t> der);

  const Bytes& Der() const { return der_; }
  const Name& Subject() const { return subject_; }
  const Name& Issuer() const { return issuer_; }
  // The serial number as a signed big integer: magnitude big-endian without leading zero
  // bytes (empty for zero) and its sign. HasSerial is false only for a certificate object
  // that carries none (never for a parsed certificate).
  bool HasSerial() const { return has_serial_; }
  const Bytes& SerialMagnitude() const { return serial_magnitude_; }
  bool SerialNegative() const { return serial_negative_; }
  base::Seconds NotBefore() const { return not_before_; }
  base::Seconds NotAfter() const { return not_after_; }
  std::uint16_t KeyUsage() const { return key_usage_; }  // 0 when the extension is absent
  bool IsCA() const { return is_ca_; }                   // basic constraints CA flag
  KeyKind PublicKeyKind() const { return key_kind_; }
  const RsaPublicKey* Rsa() const { return key_kind_ == KeyKind::kRSA ? &rsa_ : nullptr; }
  // The backend's parse; absent only for an object built field by field without one,
  // which no chain verification accepts.
  const BackendCert* Backend() const { return backend_.get(); }

  // Used by the parser and by tests that build certificate objects field by field.
  struct Fields {
    Bytes der;
    Name subject, issuer;
    bool has_serial = true;
    Bytes serial_magnitude;
    bool serial_negative = false;
    base::Seconds not_before{}, not_after{};
    std::uint16_t key_usage = 0;
    bool is_ca = false;
    KeyKind key_kind = KeyKind::kOther;
    RsaPublicKey rsa;
  };
  Certificate(Fields fields, std::unique_ptr<BackendCert> backend);

 private:
  Bytes der_;
  Name subject_, issuer_;
  bool has_serial_;
  Bytes serial_magnitude_;
  bool serial_negative_;
  base::Seconds not_before_, not_after_;
  std::uint16_t key_usage_;
  bool is_ca_;
  KeyKind key_kind_;
  RsaPublicKey rsa_;
  std::unique_ptr<BackendCert> backend_;
};

// A set of certificates for chain building. Filled at start-up, read-only afterwards, so
// that any number of threads may verify against it at once.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  void Add(CertPtr cert);
  // Adds every CERTIFICATE block without headers that parses; true when any was added.
  bool AppendCertsFromPEM(std::string_view pem);
  std::size_t Size() const { return certs_.size(); }
  const std::vector<CertPtr>& Certs() const { return certs_; }

  class BackendPool;  // the backend's store of the certificates added
  const BackendPool& Backend() const { return *backend_; }

 private:
  std::vector<CertPtr> certs_;
  std::unique_ptr<BackendPool> backend_;
};

// Path validation: true when a chain from cert to one of roots exists at time now, using
// intermediates (may be null) as candidate intermediates; every certificate of the chain
// must be valid at now; any extended key usage is accepted; the system's own roots are
// never consulted; no strict RFC 5280 mode.
bool VerifyChain(const Certificate& cert, base::Instant now, const CertPool& roots, const CertPool* intermediates);

// Hashes; an error when the backend fails to hash (never a digest of zeros).
base::Result<std::array<std::uint8_t, 20>> Sha1(std::span<const std::uint8_t> data);
base::Result<std::array<std::uint8_t, 32>> Sha256(std::span<const std::uint8_t> data);

// RSASSA-PKCS1-v1_5 verification with SHA-1 as the hash algorithm over the given 20-byte
// hash value. Moduli under 1024 bits are refused outright.
base::Status VerifyPKCS1v15SHA1(const RsaPublicKey& key, std::span<const std::uint8_t> sha1_hash,
                                std::span<const std::uint8_t> signature);

// One PEM block.
struct PemBlock {
  std::string type;
  bool has_headers = false;
  Bytes bytes;
};

// Decodes the first PEM block of text and returns it with the text after it; text before
// the block is skipped; a malformed block is passed over. nullopt when no block is left.
std::optional<std::pair<PemBlock, std::string_view>> DecodePEM(std::string_view text);

}  // namespace crypto
