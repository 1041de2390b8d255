// Hand-built DER certificates for tests: every field the parser reads can be set to an
// exact encoding (string tags, serial bytes, time forms, key usage bits), and the result is
// still a structurally sound certificate that the backends accept. The signature is filler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"

namespace testsupport {

// One attribute, each in a relative distinguished name of its own.
struct DerAttr {
  std::string oid;        // dotted
  std::uint8_t tag = 0x0c; // universal string tag: 0x0c UTF8String, 0x13 PrintableString, ...
  std::string value;      // the contents octets as they stand
};

struct CertRecipe {
  base::Bytes serial = {0x01};  // INTEGER contents octets, as encoded
  std::vector<DerAttr> issuer = {{"2.5.4.3", 0x0c, "Test Issuer"}};
  std::vector<DerAttr> subject = {{"2.5.4.3", 0x0c, "Test Subject"}};
  std::uint8_t not_before_tag = 0x17;  // 0x17 UTCTime, 0x18 GeneralizedTime
  std::string not_before = "240101000000Z";
  std::uint8_t not_after_tag = 0x17;
  std::string not_after = "340101000000Z";
  base::Bytes spki;                          // SubjectPublicKeyInfo DER; empty: the RSA key of pki/leaf-valid.pem
  std::optional<base::Bytes> key_usage;      // BIT STRING contents (unused-bit count, then bytes)
  std::optional<bool> basic_constraints_ca;  // present with this cA value (FALSE omitted, as DER wants)
  std::vector<base::Bytes> extra_extensions;  // whole Extension SEQUENCEs
};

base::Bytes DerTlv(std::uint8_t tag, const base::Bytes& body);
base::Bytes DerSeq(const std::vector<base::Bytes>& items);
base::Bytes DerOid(std::string_view dotted);

base::Bytes BuildCert(const CertRecipe& recipe);

// The SubjectPublicKeyInfo of a DER certificate (for CertRecipe::spki).
base::Bytes SpkiOf(const base::Bytes& cert_der);
// The DER of the first CERTIFICATE block of a fixture file.
base::Bytes FixtureDer(std::string_view path);

}  // namespace testsupport
