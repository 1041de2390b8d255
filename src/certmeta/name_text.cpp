#include "certmeta/name_text.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/unicode.h"
#include "crypto/der.h"

namespace certmeta {
namespace {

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
  der.push_back(printable ? crypto::der::kPrintableString : crypto::der::kUTF8String);
  crypto::der::AppendLength(der, value.size());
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

}  // namespace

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

std::vector<std::string> ValuesOf(const crypto::Name& name, std::string_view oid) {
  std::vector<std::string> out;
  for (const crypto::Attribute& a : name) {
    if (a.oid == oid) out.push_back(a.value);
  }
  return out;
}

std::string CommonNameOf(const crypto::Name& name) {
  const std::string* last = nullptr;
  for (const crypto::Attribute& a : name) {
    if (a.oid == kOidCommonName) last = &a.value;
  }
  return last ? *last : std::string();
}

}  // namespace certmeta
