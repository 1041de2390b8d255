#include "certmeta/ca_name.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "certmeta/name_text.h"
#include "certmeta/words.h"

namespace certmeta {
namespace {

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

const std::vector<WholeWord>& caNamePatterns() {
  static const std::vector<WholeWord> patterns = [] {
    std::vector<WholeWord> out;
    out.reserve(kCANameKeywords.size());
    for (std::string_view k : kCANameKeywords) out.emplace_back(k);
    return out;
  }();
  return patterns;
}

}  // namespace

bool looksLikeIndianCAFromTexts(const crypto::Certificate& cert, std::string_view issuerText,
                                std::string_view subjectText) {
  const std::string issuer = base::ToLower(issuerText);
  const bool countryIN = containsCountryIN(ValuesOf(cert.Issuer(), kOidCountry)) ||
                         containsCountryIN(ValuesOf(cert.Subject(), kOidCountry)) ||
                         (issuer + " " + base::ToLower(subjectText)).find("c=in") != std::string::npos;
  if (!countryIN) return false;
  for (const WholeWord& p : caNamePatterns()) {
    if (p.FoundIn(issuer)) return true;
  }
  return std::any_of(kCCANames.begin(), kCCANames.end(),
                     [&](std::string_view name) { return issuer.find(name) != std::string::npos; });
}

bool containsCountryIN(const std::vector<std::string>& countries) {
  return std::any_of(countries.begin(), countries.end(), [](const std::string& c) { return base::EqualFold(c, "IN"); });
}

bool looksLikeIndianCA(const crypto::Certificate& cert) {
  return looksLikeIndianCAFromTexts(cert, NameText(cert.Issuer()), NameText(cert.Subject()));
}

}  // namespace certmeta
