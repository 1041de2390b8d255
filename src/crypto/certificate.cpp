// Certificate::Parse: the X.509 fields the system reads, taken from the DER by our own
// reader so that both builds see exactly the same names, numbers and dates.
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "crypto/backend.h"
#include "crypto/crypto.h"
#include "crypto/der.h"

namespace crypto {
namespace {

// Standard object identifiers for rsaEncryption, id-ecPublicKey and the keyUsage and
// basicConstraints extensions; these two extensions are the only ones whose values are decoded.
constexpr std::string_view kOidRsa = "1.2.840.113549.1.1.1";
constexpr std::string_view kOidEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kOidKeyUsage = "2.5.29.15";
constexpr std::string_view kOidBasicConstraints = "2.5.29.19";

// Every error made here starts with "x509: ", which Parse checks for so that the prefix is not
// added twice.
base::Error X509Error(const std::string& what, const base::Error& cause) {
  return base::Errorf("x509: %s: %w", what, cause);
}

// Accepts letters, digits and the listed punctuation; anything else, including any byte at or
// above 0x80, makes a PrintableString invalid.
bool IsPrintableChar(std::uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ': case '\'': case '(': case ')': case '+': case ',': case '-': case '.':
    case '/': case ':': case '=': case '?':
    // Not in the PrintableString set, but common in issued certificates.
    case '*': case '&':
      return true;
    default:
      return false;
  }
}

// The text of an attribute value; only the six string types of directory names are taken.
base::Result<std::string> AttributeText(const der::Element& value) {
  // The string bytes are viewed as text without copying; each accepted case copies them into the
  // result.
  const std::string_view raw = base::AsText(value.body);
  auto refuse = [&](const char* type) { return base::Fail(base::Sprintf("asn1: invalid %s", type)); };
  switch (value.tag) {
    case der::kUTF8String:
      // Invalid UTF-8 is refused rather than replaced.
      if (!base::ValidUTF8(raw)) return refuse("UTF8String");
      return std::string(raw);
    case der::kPrintableString:
      for (std::uint8_t c : value.body) {
        if (!IsPrintableChar(c)) return refuse("PrintableString");
      }
      return std::string(raw);
    case der::kIA5String:
      for (std::uint8_t c : value.body) {
        // IA5String is 7-bit, so any byte with the top bit set is refused.
        if (c >= 0x80) return refuse("IA5String");
      }
      return std::string(raw);
    case der::kNumericString:
      for (std::uint8_t c : value.body) {
        // Only digits and space are allowed; for example "12 34" passes and "12-34" is refused.
        if (c != ' ' && (c < '0' || c > '9')) return refuse("NumericString");
      }
      return std::string(raw);
    case der::kT61String:
      return std::string(raw);  // kept byte for byte; not necessarily UTF-8
    case der::kBMPString: {
      // BMPString holds two-byte code units, so an odd byte count cannot be whole.
      if (value.body.size() % 2 != 0) return refuse("BMPString");
      std::u16string units;
      units.reserve(value.body.size() / 2);
      for (std::size_t i = 0; i < value.body.size(); i += 2) {
        // High byte first: bytes 00 41 give unit 0x0041, the letter A.
        units.push_back(static_cast<char16_t>((value.body[i] << 8) | value.body[i + 1]));
      }
      return base::FromUTF16(units);
    }
    default:
      // Any other tag fails, naming the tag in hexadecimal.
      return base::Fail(base::Sprintf("asn1: unsupported string type 0x%x", unsigned{value.tag}));
  }
}

// Flattens the name: each attribute of each RDN set is appended in encoding order, so the grouping
// of multi-valued RDNs is lost; an empty name sequence gives an empty name.
base::Result<Name> ParseName(const der::Element& name_seq) {
  Name name;
  der::Reader rdns(name_seq.body);
  // The outer loop walks RDN sets, and the inner loop walks the attributes inside each set.
  while (!rdns.Empty()) {
    auto set = rdns.Expect(der::kSet, "relative distinguished name");
    if (!set) return base::Fail(set.error());
    der::Reader atvs(set->body);
    while (!atvs.Empty()) {
      auto atv = atvs.Expect(der::kSequence, "attribute");
      if (!atv) return base::Fail(atv.error());
      der::Reader fields(atv->body);
      auto type = fields.Expect(der::kOid, "attribute type");
      if (!type) return base::Fail(type.error());
      auto oid = der::ParseOid(type->body);
      if (!oid) return base::Fail(oid.error());
      auto value = fields.Next();
      if (!value) return base::Fail(value.error());
      // An attribute is exactly a type and one value.
      if (!fields.Empty()) return base::Fail("asn1: trailing data after attribute value");
      auto text = AttributeText(*value);
      if (!text) return base::Fail(base::Errorf("attribute %s: %w", *oid, text.error()));
      // The original string tag is kept next to the decoded text.
      name.push_back(Attribute{std::move(*oid), std::move(*text), value->tag});
    }
  }
  return name;
}

// Reads notBefore then notAfter, each in whatever time form ParseTime accepts, and stores both
// only after both have parsed.
base::Status ParseValidity(const der::Element& validity, Certificate::Fields& f) {
  der::Reader r(validity.body);
  auto nb = r.Next();
  if (!nb) return base::Fail(nb.error());
  auto na = r.Next();
  if (!na) return base::Fail(na.error());
  if (!r.Empty()) return base::Fail("asn1: trailing data after validity");
  auto not_before = der::ParseTime(*nb);
  if (!not_before) return base::Fail(not_before.error());
  auto not_after = der::ParseTime(*na);
  if (!not_after) return base::Fail(not_after.error());
  f.not_before = *not_before;
  f.not_after = *not_after;
  return {};
}

// The algorithm identifier's OID and its parameters (if any).
struct AlgorithmId {
  std::string oid;
  std::optional<der::Element> params;
};

// The parameters are optional; at most one element may follow the OID, and its contents are not
// read here.
base::Result<AlgorithmId> ParseAlgorithm(const der::Element& seq) {
  der::Reader r(seq.body);
  auto oid_el = r.Expect(der::kOid, "algorithm");
  if (!oid_el) return base::Fail(oid_el.error());
  auto oid = der::ParseOid(oid_el->body);
  if (!oid) return base::Fail(oid.error());
  AlgorithmId id{std::move(*oid), std::nullopt};
  if (!r.Empty()) {
    auto params = r.Next();
    if (!params) return base::Fail(params.error());
    id.params = *params;
  }
  if (!r.Empty()) return base::Fail("asn1: trailing data after algorithm parameters");
  return id;
}

// Only an RSA key is decoded into modulus and exponent; an EC key or any other algorithm is
// recorded by kind alone, and its bits are not checked beyond the BIT STRING.
base::Status ParsePublicKey(const der::Element& spki, Certificate::Fields& f) {
  der::Reader r(spki.body);
  auto alg_el = r.Expect(der::kSequence, "public key algorithm");
  if (!alg_el) return base::Fail(alg_el.error());
  auto alg = ParseAlgorithm(*alg_el);
  if (!alg) return base::Fail(alg.error());
  auto key_el = r.Expect(der::kBitString, "public key");
  if (!key_el) return base::Fail(key_el.error());
  if (!r.Empty()) return base::Fail("asn1: trailing data after public key");
  auto key = der::ParseBitString(key_el->body);
  if (!key) return base::Fail(key.error());

  if (alg->oid == kOidRsa) {
    // Parameters may be absent or an empty NULL; any other element is refused.
    if (alg->params && (alg->params->tag != der::kNull || !alg->params->body.empty())) {
      return base::Fail("RSA key parameters are not NULL");
    }
    // The key bytes are themselves DER, so a partial final byte cannot be read.
    if (key->unused_bits != 0) return base::Fail("RSA key is not a whole number of bytes");
    der::Reader kr(key->bytes);
    auto seq = kr.Expect(der::kSequence, "RSA public key");
    if (!seq) return base::Fail(seq.error());
    if (!kr.Empty()) return base::Fail("asn1: trailing data after RSA public key");
    der::Reader nr(seq->body);
    auto n_el = nr.Expect(der::kInteger, "RSA modulus");
    if (!n_el) return base::Fail(n_el.error());
    auto e_el = nr.Expect(der::kInteger, "RSA exponent");
    if (!e_el) return base::Fail(e_el.error());
    if (!nr.Empty()) return base::Fail("asn1: trailing data after RSA exponent");
    auto n = der::ParseInteger(n_el->body);
    if (!n) return base::Fail(n.error());
    auto e = der::ParseInteger(e_el->body);
    if (!e) return base::Fail(e.error());
    // An empty magnitude means zero here, so zero and negative values are both refused.
    if (n->negative || n->magnitude.empty()) return base::Fail("RSA modulus is not positive");
    if (e->negative || e->magnitude.empty()) return base::Fail("RSA exponent is not positive");
    f.key_kind = KeyKind::kRSA;
    f.rsa.modulus = std::move(n->magnitude);
    f.rsa.exponent = std::move(e->magnitude);
  } else if (alg->oid == kOidEcPublicKey) {
    f.key_kind = KeyKind::kEC;
  } else {
    f.key_kind = KeyKind::kOther;
  }
  return {};
}

// Decodes only key usage and basic constraints into the fields; any other extension is accepted
// without its value being read.
base::Status ParseExtension(std::string_view oid, std::span<const std::uint8_t> value, Certificate::Fields& f) {
  der::Reader outer(value);
  if (oid == kOidKeyUsage) {
    auto bits_el = outer.Expect(der::kBitString, "key usage");
    if (!bits_el) return base::Fail(bits_el.error());
    if (!outer.Empty()) return base::Fail("asn1: trailing data after key usage");
    auto bits = der::ParseBitString(bits_el->body);
    if (!bits) return base::Fail(bits.error());
    std::uint16_t usage = 0;
    // BIT STRING bit i becomes bit i of the mask, for the first 16 bits only. For example,
    // digitalSignature (bit 0) and keyCertSign (bit 5) give 0x21.
    for (std::size_t i = 0; i < 16; ++i) {
      if (bits->At(i)) usage = static_cast<std::uint16_t>(usage | (1u << i));
    }
    f.key_usage = usage;
  } else if (oid == kOidBasicConstraints) {
    auto seq = outer.Expect(der::kSequence, "basic constraints");
    if (!seq) return base::Fail(seq.error());
    if (!outer.Empty()) return base::Fail("asn1: trailing data after basic constraints");
    der::Reader r(seq->body);
    // cA is optional; when it is absent, the field keeps its earlier value.
    auto ca = r.Optional(der::kBoolean, "basic constraints CA flag");
    if (!ca) return base::Fail(ca.error());
    if (*ca) {
      auto flag = der::ParseBoolean((*ca)->body);
      if (!flag) return base::Fail(flag.error());
      f.is_ca = *flag;
    }
    auto path_len = r.Optional(der::kInteger, "basic constraints path length");
    if (!path_len) return base::Fail(path_len.error());
    if (*path_len) {
      auto n = der::ParseInteger((*path_len)->body);
      if (!n) return base::Fail(n.error());
      // The path length is checked to be non-negative and then dropped.
      if (n->negative) return base::Fail("basic constraints path length is negative");
    }
    if (!r.Empty()) return base::Fail("asn1: trailing data in basic constraints");
  }
  return {};
}

base::Status ParseExtensions(const der::Element& explicit_tag, Certificate::Fields& f) {
  // The [3] tag wraps exactly one SEQUENCE of extensions.
  der::Reader wrapper(explicit_tag.body);
  auto list = wrapper.Expect(der::kSequence, "extensions");
  if (!list) return base::Fail(list.error());
  if (!wrapper.Empty()) return base::Fail("asn1: trailing data after extensions");
  std::vector<std::string> seen;
  der::Reader r(list->body);
  while (!r.Empty()) {
    auto ext = r.Expect(der::kSequence, "extension");
    if (!ext) return base::Fail(ext.error());
    der::Reader er(ext->body);
    auto oid_el = er.Expect(der::kOid, "extension id");
    if (!oid_el) return base::Fail(oid_el.error());
    auto oid = der::ParseOid(oid_el->body);
    if (!oid) return base::Fail(oid.error());
    // The critical flag must be a valid BOOLEAN if present, but its value does not change how the
    // extension is read.
    auto critical = er.Optional(der::kBoolean, "extension critical flag");
    if (!critical) return base::Fail(critical.error());
    if (*critical) {
      auto flag = der::ParseBoolean((*critical)->body);
      if (!flag) return base::Fail(flag.error());
    }
    auto value = er.Expect(der::kOctetString, "extension value");
    if (!value) return base::Fail(value.error());
    if (!er.Empty()) return base::Fail("asn1: trailing data after extension value");
    // Each OID may appear once; the scan is linear over the OIDs already accepted.
    for (const auto& s : seen) {
      if (s == *oid) return base::Fail(base::Sprintf("duplicate extension %s", *oid));
    }
    auto parsed = ParseExtension(*oid, value->body, f);
    if (!parsed) return base::Fail(base::Errorf("extension %s: %w", *oid, parsed.error()));
    // An OID is recorded only after its value has parsed, since a failure ends the whole parse.
    seen.push_back(std::move(*oid));
  }
  return {};
}

// Reads the TBS fields in X.509 order, each one required unless read as optional, and refuses
// anything left over.
base::Status ParseTbs(const der::Element& tbs, Certificate::Fields& f) {
  der::Reader r(tbs.body);
  auto version_el = r.Optional(der::ContextConstructed(0), "version");
  if (!version_el) return base::Fail(version_el.error());
  if (*version_el) {
    der::Reader vr((*version_el)->body);
    auto v = vr.Expect(der::kInteger, "version");
    if (!v) return base::Fail(v.error());
    if (!vr.Empty()) return base::Fail("asn1: trailing data after version");
    // The version is one content byte of 0, 1 or 2, meaning v1 to v3; for example, body 02 is v3,
    // while 03 or a two-byte body is refused.
    if (v->body.size() != 1 || v->body[0] > 2) return base::Fail("unsupported version");
  }

  auto serial_el = r.Expect(der::kInteger, "serial number");
  if (!serial_el) return base::Fail(serial_el.error());
  auto serial = der::ParseInteger(serial_el->body);
  if (!serial) return base::Fail(X509Error("serial number", serial.error()));
  // The serial keeps its sign and magnitude apart, so a negative serial is stored rather than
  // refused.
  f.has_serial = true;
  f.serial_magnitude = std::move(serial->magnitude);
  f.serial_negative = serial->negative;

  auto sig_alg = r.Expect(der::kSequence, "signature algorithm");
  if (!sig_alg) return base::Fail(sig_alg.error());
  // The inner signature algorithm is checked for form only; it is not compared with the outer one.
  if (auto alg = ParseAlgorithm(*sig_alg); !alg) return base::Fail(X509Error("signature algorithm", alg.error()));

  auto issuer = r.Expect(der::kSequence, "issuer");
  if (!issuer) return base::Fail(issuer.error());
  auto issuer_name = ParseName(*issuer);
  if (!issuer_name) return base::Fail(X509Error("issuer", issuer_name.error()));
  f.issuer = std::move(*issuer_name);

  auto validity = r.Expect(der::kSequence, "validity");
  if (!validity) return base::Fail(validity.error());
  if (auto st = ParseValidity(*validity, f); !st) return base::Fail(X509Error("validity", st.error()));

  auto subject = r.Expect(der::kSequence, "subject");
  if (!subject) return base::Fail(subject.error());
  auto subject_name = ParseName(*subject);
  if (!subject_name) return base::Fail(X509Error("subject", subject_name.error()));
  f.subject = std::move(*subject_name);

  auto spki = r.Expect(der::kSequence, "subject public key info");
  if (!spki) return base::Fail(spki.error());
  if (auto st = ParsePublicKey(*spki, f); !st) return base::Fail(X509Error("public key", st.error()));

  // Issuer and subject unique identifiers, [1] then [2], are validated as BIT STRINGs and then
  // discarded.
  for (unsigned n : {1u, 2u}) {
    auto uid = r.Optional(der::ContextPrimitive(n), "unique identifier");
    if (!uid) return base::Fail(uid.error());
    if (*uid) {
      if (auto bits = der::ParseBitString((*uid)->body); !bits) return base::Fail(X509Error("unique identifier", bits.error()));
    }
  }
  auto extensions = r.Optional(der::ContextConstructed(3), "extensions");
  if (!extensions) return base::Fail(extensions.error());
  if (*extensions) {
    if (auto st = ParseExtensions(**extensions, f); !st) return base::Fail(X509Error("extensions", st.error()));
  }
  if (!r.Empty()) return base::Fail("trailing data in tbs certificate");
  return {};
}

// Checks the outer certificate shape first, then fills the fields from the TBS; the signature
// value is only checked to be a well-formed BIT STRING, not verified.
base::Result<Certificate::Fields> ParseFields(std::span<const std::uint8_t> der_bytes) {
  der::Reader top(der_bytes);
  auto cert = top.Expect(der::kSequence, "certificate");
  if (!cert) return base::Fail(cert.error());
  if (!top.Empty()) return base::Fail("trailing data after certificate");
  der::Reader r(cert->body);
  auto tbs = r.Expect(der::kSequence, "tbs certificate");
  if (!tbs) return base::Fail(tbs.error());
  auto sig_alg = r.Expect(der::kSequence, "signature algorithm");
  if (!sig_alg) return base::Fail(sig_alg.error());
  if (auto alg = ParseAlgorithm(*sig_alg); !alg) return base::Fail(alg.error());
  auto sig = r.Expect(der::kBitString, "signature");
  if (!sig) return base::Fail(sig.error());
  if (auto bits = der::ParseBitString(sig->body); !bits) return base::Fail(bits.error());
  if (!r.Empty()) return base::Fail("trailing data after signature");

  Certificate::Fields f;
  if (auto st = ParseTbs(*tbs, f); !st) return base::Fail(st.error());
  // The whole input, not just the TBS, is kept as the certificate's DER.
  f.der.assign(der_bytes.begin(), der_bytes.end());
  return f;
}

}  // namespace

// Counts significant bits by skipping leading zero bytes, then subtracting the leading zero bits
// of the first non-zero byte. For example, with bytes 00 01 FF, i is 1 and bits starts at 16; the
// top byte 01 has seven leading zeros, giving 9. An empty or all-zero modulus gives 0.
std::size_t RsaPublicKey::Bits() const {
  std::size_t i = 0;
  while (i < modulus.size() && modulus[i] == 0) ++i;
  if (i == modulus.size()) return 0;
  std::size_t bits = (modulus.size() - i) * 8;
  for (std::uint8_t top = modulus[i]; (top & 0x80) == 0; top = static_cast<std::uint8_t>(top << 1)) --bits;
  return bits;
}

// Takes ownership of the parsed fields and of the backend's own handle, which backend code reads
// through Backend().
Certificate::Certificate(Fields f, std::unique_ptr<BackendCert> backend)
    : der_(std::move(f.der)),
      subject_(std::move(f.subject)),
      issuer_(std::move(f.issuer)),
      has_serial_(f.has_serial),
      serial_magnitude_(std::move(f.serial_magnitude)),
      serial_negative_(f.serial_negative),
      not_before_(f.not_before),
      not_after_(f.not_after),
      key_usage_(f.key_usage),
      is_ca_(f.is_ca),
      key_kind_(f.key_kind),
      rsa_(std::move(f.rsa)),
      backend_(std::move(backend)) {}

// Our reader must accept the DER before the platform backend parses it; both must succeed for a
// certificate to exist.
base::Result<CertPtr> Certificate::Parse(std::span<const std::uint8_t> der_bytes) {
  auto fields = ParseFields(der_bytes);
  if (!fields) {
    // Texts from the reader already say what failed; give every one the same prefix.
    const std::string& m = fields.error().Message();
    // Messages that already start with the prefix are passed on unchanged.
    if (m.starts_with("x509: ")) return base::Fail(fields.error());
    return base::Fail(base::Errorf("x509: %w", fields.error()));
  }
  auto backend = backend::ParseCert(der_bytes);
  if (!backend) return base::Fail(base::Errorf("x509: %w", backend.error()));
  // The certificate is shared and immutable once built.
  return std::make_shared<const Certificate>(std::move(*fields), std::move(*backend));
}

}  // namespace crypto
