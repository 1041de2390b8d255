#include "certmeta/certinfo.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "base/unicode.h"

namespace certmeta {
namespace {

constexpr std::string_view kOidCountry = "2.5.4.6";
constexpr std::string_view kOidOrganization = "2.5.4.10";
constexpr std::string_view kOidCommonName = "2.5.4.3";

// The named attribute types, in the order their groups are built (they print reversed).
struct NamedType {
  std::string_view oid;
  std::string_view label;
  bool lastOnly;  // CN and SERIALNUMBER: one value, the last one, and no group when it is empty
};
constexpr std::array<NamedType, 9> kNamedTypes{{
    {"2.5.4.6", "C", false},
    {"2.5.4.8", "ST", false},
    {"2.5.4.7", "L", false},
    {"2.5.4.9", "STREET", false},
    {"2.5.4.17", "POSTALCODE", false},
    {"2.5.4.10", "O", false},
    {"2.5.4.11", "OU", false},
    {"2.5.4.3", "CN", true},
    {"2.5.4.5", "SERIALNUMBER", true},
}};

const NamedType* FindNamed(std::string_view oid) {
  for (const NamedType& t : kNamedTypes) {
    if (t.oid == oid) return &t;
  }
  return nullptr;
}

// The value with a backslash before , + " \ < > ; anywhere, before a space at either end
// and before a leading #. Bytes that are not valid UTF-8 come out as U+FFFD.
void AppendEscaped(std::string& out, std::string_view value) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    const base::DecodedRune r = base::DecodeRune(value, pos);
    bool escape = false;
    switch (r.rune) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        escape = true;
        break;
      case ' ':
        escape = pos == 0 || pos == value.size() - 1;
        break;
      case '#':
        escape = pos == 0;
        break;
      default:
        break;
    }
    if (escape) out += '\\';
    base::AppendRune(out, r.rune);
    pos += r.size;
  }
}

bool IsPrintableStringChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
}

// DER of the value re-encoded as a PrintableString when every byte fits that type, else as
// a UTF8String (the caller has checked that the value is valid UTF-8).
base::Bytes ReencodeString(std::string_view value) {
  const bool printable = std::all_of(value.begin(), value.end(),
                                     [](char c) { return IsPrintableStringChar(static_cast<unsigned char>(c)); });
  base::Bytes der;
  der.reserve(value.size() + 6);
  der.push_back(printable ? 0x13 : 0x0c);
  const std::size_t n = value.size();
  if (n < 0x80) {
    der.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::array<std::uint8_t, sizeof(std::size_t)> len{};
    std::size_t count = 0;
    for (std::size_t v = n; v != 0; v >>= 8) len[count++] = static_cast<std::uint8_t>(v & 0xff);
    der.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0) der.push_back(len[--count]);
  }
  der.insert(der.end(), value.begin(), value.end());
  return der;
}

void AppendMember(std::string& out, const crypto::Attribute& a) {
  if (const NamedType* t = FindNamed(a.oid)) {
    out += t->label;
    out += '=';
    AppendEscaped(out, a.value);
    return;
  }
  if (base::ValidUTF8(a.value)) {
    out += a.oid;
    out += "=#";
    out += base::HexLower(ReencodeString(a.value));
    return;
  }
  // A T61String can carry bytes that no string type we write can hold: print it as text.
  out += a.oid;
  out += '=';
  AppendEscaped(out, a.value);
}

std::vector<std::string> ValuesOf(const crypto::Name& name, std::string_view oid) {
  std::vector<std::string> out;
  for (const crypto::Attribute& a : name) {
    if (a.oid == oid) out.push_back(a.value);
  }
  return out;
}

const std::string* LastValue(const crypto::Name& name, std::string_view oid) {
  const std::string* last = nullptr;
  for (const crypto::Attribute& a : name) {
    if (a.oid == oid) last = &a.value;
  }
  return last;
}

std::string CommonNameOf(const crypto::Name& name) {
  const std::string* cn = LastValue(name, kOidCommonName);
  return cn ? *cn : std::string();
}

bool IsWordByte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One CA-name keyword matched only as a whole word: the bytes on either side must be the
// text's edge or anything but a-z and 0-9. This is what "(^|[^a-z0-9])keyword([^a-z0-9]|$)"
// finds in a lower-cased UTF-8 text (a non-ASCII character's bytes are all >= 0x80); a plain
// substring search does it at a fraction of std::regex's cost per certificate.
class WholeWord {
 public:
  explicit WholeWord(std::string_view keyword) : keyword_(keyword) {}

  bool FoundIn(std::string_view text) const {
    for (std::size_t at = text.find(keyword_); at != std::string_view::npos; at = text.find(keyword_, at + 1)) {
      const std::size_t end = at + keyword_.size();
      const bool startOk = at == 0 || !IsWordByte(static_cast<unsigned char>(text[at - 1]));
      const bool endOk = end == text.size() || !IsWordByte(static_cast<unsigned char>(text[end]));
      if (startOk && endOk) return true;
    }
    return false;
  }

 private:
  std::string keyword_;
};

// Names of India's licensed Certifying Authorities and their brands, lower case.
constexpr std::array<std::string_view, 27> kCANameKeywords{
    "emudhra", "e-mudhra", "(n)code", "ncode", "capricorn", "sify", "safescrypt", "idrbt", "vsign",
    "verasys", "idsign", "id sign", "prodigisign", "xtratrust", "cdac", "c-dac", "nic",
    "national informatics", "protean", "pantasign", "csc e-governance", "rajcomp", "cdsl ventures",
    "signx", "care4sign", "care 4 sign", "speedsign",
};

const std::vector<WholeWord>& caNamePatterns() {
  static const std::vector<WholeWord> patterns = [] {
    std::vector<WholeWord> out;
    out.reserve(kCANameKeywords.size());
    for (std::string_view k : kCANameKeywords) out.emplace_back(k);
    return out;
  }();
  return patterns;
}

// The Indian-CA name heuristic over the two name texts already printed.
bool LooksIndian(const crypto::Certificate& cert, std::string_view issuerText, std::string_view subjectText) {
  const std::string issuer = base::ToLower(issuerText);
  const bool countryIN = containsCountryIN(ValuesOf(cert.Issuer(), kOidCountry)) ||
                         containsCountryIN(ValuesOf(cert.Subject(), kOidCountry)) ||
                         (issuer + " " + base::ToLower(subjectText)).find("c=in") != std::string::npos;
  if (!countryIN) return false;
  for (const WholeWord& p : caNamePatterns()) {
    if (p.FoundIn(issuer)) return true;
  }
  return issuer.find("cca india") != std::string::npos || issuer.find("cca-india") != std::string::npos;
}

}  // namespace

void InitCANamePatterns() { (void)caNamePatterns(); }

std::string NameText(const crypto::Name& name) {
  std::vector<std::vector<const crypto::Attribute*>> groups;
  for (const crypto::Attribute& a : name) {
    if (!FindNamed(a.oid)) groups.push_back({&a});
  }
  for (const NamedType& t : kNamedTypes) {
    std::vector<const crypto::Attribute*> group;
    for (const crypto::Attribute& a : name) {
      if (a.oid != t.oid) continue;
      if (t.lastOnly) group.clear();
      group.push_back(&a);
    }
    if (group.empty() || (t.lastOnly && group.front()->value.empty())) continue;
    groups.push_back(std::move(group));
  }

  std::string out;
  for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
    if (g != groups.rbegin()) out += ',';
    for (std::size_t i = 0; i < g->size(); ++i) {
      if (i > 0) out += '+';
      AppendMember(out, *(*g)[i]);
    }
  }
  return out;
}

std::string Thumbprint(const crypto::Certificate& cert) {
  const auto hash = crypto::Sha1(cert.Der());
  return hash ? base::HexLower(*hash) : std::string();
}

std::string SerialText(const crypto::Certificate& cert) {
  if (!cert.HasSerial()) return "<nil>";
  std::string hex = base::HexLower(cert.SerialMagnitude());
  const std::size_t first = hex.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  hex.erase(0, first);
  return cert.SerialNegative() ? "-" + hex : hex;
}

std::string TimeText(base::Seconds when) {
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{when - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

bool containsCountryIN(const std::vector<std::string>& countries) {
  return std::any_of(countries.begin(), countries.end(), [](const std::string& c) { return base::EqualFold(c, "IN"); });
}

bool hasDigitalSignature(const crypto::Certificate& cert) {
  const std::uint16_t usage = cert.KeyUsage();
  return usage == 0 || (usage & crypto::kKeyUsageDigitalSignature) != 0;
}

bool looksLikeIndianCA(const crypto::Certificate& cert) {
  return LooksIndian(cert, NameText(cert.Issuer()), NameText(cert.Subject()));
}

bool chainVerifies(const crypto::Certificate& cert, base::Instant now, const crypto::CertPool* roots,
                   const crypto::CertPool* intermediates) {
  if (roots == nullptr) return false;
  return crypto::VerifyChain(cert, now, *roots, intermediates);
}

CertInfo Describe(const crypto::Certificate& cert, bool hasPrivateKey, base::Instant now,
                  const crypto::CertPool* roots, const crypto::CertPool* intermediates) {
  CertInfo info;
  info.Thumbprint = Thumbprint(cert);
  info.Subject = NameText(cert.Subject());
  info.Issuer = NameText(cert.Issuer());
  info.CommonName = CommonNameOf(cert.Subject());
  for (const crypto::Attribute& a : cert.Subject()) {
    if (a.oid == kOidOrganization) {
      info.Organization = a.value;
      break;
    }
  }
  info.SerialNumber = SerialText(cert);
  info.ValidFrom = TimeText(cert.NotBefore());
  info.ValidTo = TimeText(cert.NotAfter());
  info.HasPrivateKey = hasPrivateKey;
  info.InDate = !base::Before(now, cert.NotBefore()) && !base::After(now, cert.NotAfter());
  info.DigitalSignature = hasDigitalSignature(cert);
  info.LooksLikeIndianCA = LooksIndian(cert, info.Issuer, info.Subject);
  info.ChainVerified = chainVerifies(cert, now, roots, intermediates);
  info.IsCA = cert.IsCA();
  return info;
}

void WriteMembers(base::JsonWriter& w, const CertInfo& info) {
  w.Member("thumbprint", info.Thumbprint)
      .Member("subject", info.Subject)
      .Member("issuer", info.Issuer)
      .Member("commonName", info.CommonName)
      .Member("organization", info.Organization)
      .Member("serialNumber", info.SerialNumber)
      .Member("validFrom", info.ValidFrom)
      .Member("validTo", info.ValidTo)
      .Member("hasPrivateKey", info.HasPrivateKey)
      .Member("inDate", info.InDate)
      .Member("digitalSignature", info.DigitalSignature)
      .Member("looksLikeIndianCa", info.LooksLikeIndianCA)
      .Member("chainVerified", info.ChainVerified)
      .Member("isCa", info.IsCA);
}

}  // namespace certmeta
