/*
 * Decodes DER one element at a time and turns primitive contents into values. A Reader holds the
 * unread span and moves past an element only once Next has checked the tag form, the length
 * encoding and the bounds. Expect and Optional test the identifier octet first, so a wrong or
 * absent tag consumes nothing. Elements are views into the reader's input, which must outlive
 * them. The decoders take an element's body (ParseTime the whole element) and refuse encodings DER
 * forbids.
 */
#include "crypto/der.h"

#include <chrono>
#include <limits>
#include <string_view>

#include "base/format.h"

namespace crypto::der {
namespace {

base::Error Malformed(const char* what) { return base::Error(base::Sprintf("asn1: malformed %s", what)); }

}  // namespace

// Lengths under 0x80 use the short form; longer ones use 0x80 | count followed by the length
// big-endian, so 300 gives 82 01 2c. The bytes are gathered low first, then pushed in reverse.
void AppendLength(base::Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::uint8_t octets[sizeof(std::size_t)];
  std::size_t count = 0;
  for (std::size_t v = n; v != 0; v >>= 8) octets[count++] = static_cast<std::uint8_t>(v & 0xff);
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  while (count > 0) out.push_back(octets[--count]);
}

std::optional<std::uint8_t> Reader::PeekTag() const {
  if (rest_.empty()) return std::nullopt;
  return rest_[0];
}

base::Result<Element> Reader::Next() {
  if (rest_.size() < 2) return base::Fail("asn1: truncated element");
  const std::uint8_t tag = rest_[0];
  if ((tag & 0x1f) == 0x1f) return base::Fail("asn1: high-number tags are not supported");
  std::size_t pos = 1;
  const std::uint8_t first = rest_[pos++];
  std::size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    const std::size_t count = first & 0x7f;
    if (count == 0) return base::Fail("asn1: indefinite length is not DER");
    // At most sizeof(size_t) - 1 length octets are accepted (7 on a 64-bit build), so the shifts
    // below cannot overflow.
    if (count > sizeof(std::size_t) - 1) return base::Fail("asn1: length too large");
    if (rest_.size() - pos < count) return base::Fail("asn1: truncated length");
    // A leading zero octet, or a long form under 0x80, is not minimal: 81 7f is refused, since 7f
    // alone says the same.
    if (rest_[pos] == 0) return base::Fail("asn1: non-minimal length");
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest_[pos++];
    if (length < 0x80) return base::Fail("asn1: non-minimal length");
  }
  if (rest_.size() - pos < length) return base::Fail("asn1: element longer than its container");
  Element e;
  e.tag = tag;
  e.body = rest_.subspan(pos, length);
  e.whole = rest_.first(pos + length);
  rest_ = rest_.subspan(pos + length);
  return e;
}

// The tag is checked before reading, so a mismatch consumes nothing; errors from Next are wrapped
// with what.
base::Result<Element> Reader::Expect(std::uint8_t tag, const char* what) {
  if (rest_.empty()) return base::Fail(base::Sprintf("asn1: missing %s", what));
  if (rest_[0] != tag) return base::Fail(base::Sprintf("asn1: %s: unexpected tag 0x%x", what, unsigned{rest_[0]}));
  auto e = Next();
  if (!e) return base::Fail(base::Errorf("asn1: %s: %w", what, e.error()));
  return e;
}

base::Result<std::optional<Element>> Reader::Optional(std::uint8_t tag, const char* what) {
  if (rest_.empty() || rest_[0] != tag) return std::optional<Element>();
  auto e = Expect(tag, what);
  if (!e) return base::Fail(e.error());
  return std::optional<Element>(*e);
}

base::Result<std::string> ParseOid(std::span<const std::uint8_t> body) {
  if (body.empty()) return base::Fail(Malformed("object identifier"));
  std::string out;
  bool first = true;
  std::size_t i = 0;
  while (i < body.size()) {
    // A 0x80 that opens an arc is a leading zero group.
    if (body[i] == 0x80) return base::Fail(Malformed("object identifier"));  // non-minimal arc
    std::uint64_t arc = 0;
    while (true) {
      if (i >= body.size()) return base::Fail(Malformed("object identifier"));
      // Checked before the shift, so no bits are lost beyond 64.
      if (arc > (std::numeric_limits<std::uint64_t>::max() >> 7)) return base::Fail("asn1: object identifier arc too large");
      const std::uint8_t b = body[i++];
      arc = (arc << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    if (first) {
      // The first arc packs two: 0x2a = 42 gives "1.2" and 0x55 = 85 gives "2.5"; every value from
      // 80 up falls under 2.
      const std::uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(arc - 40 * top);
      first = false;
    } else {
      out += "." + std::to_string(arc);
    }
  }
  return out;
}

base::Result<BigInt> ParseInteger(std::span<const std::uint8_t> body) {
  if (body.empty()) return base::Fail(Malformed("integer"));
  // A redundant leading 00 before a byte under 0x80, or ff before a byte of 0x80 or more, is
  // refused.
  if (body.size() > 1 && ((body[0] == 0x00 && body[1] < 0x80) || (body[0] == 0xff && body[1] >= 0x80))) {
    return base::Fail("asn1: integer not minimally encoded");
  }
  BigInt v;
  v.negative = (body[0] & 0x80) != 0;
  v.magnitude.assign(body.begin(), body.end());
  // Example: ff 7f inverts to 00 80, adding one gives 00 81, and stripping leaves 81, so the value
  // is -129.
  if (v.negative) {
    // Two's complement: invert and add one to get the magnitude.
    for (auto& b : v.magnitude) b = static_cast<std::uint8_t>(~b);
    // Adds one from the last byte; the carry stops at the first byte that does not wrap to zero.
    for (auto it = v.magnitude.rbegin(); it != v.magnitude.rend(); ++it) {
      if (++*it != 0) break;
    }
  }
  std::size_t zeros = 0;
  while (zeros < v.magnitude.size() && v.magnitude[zeros] == 0) ++zeros;
  v.magnitude.erase(v.magnitude.begin(), v.magnitude.begin() + static_cast<std::ptrdiff_t>(zeros));
  return v;
}

bool BitString::At(std::size_t i) const {
  // Bits past the end read as unset. i = 5 is bit (7 - 5) = 2 of byte 0, mask 0x04.
  if (i >= BitLength()) return false;
  return ((bytes[i / 8] >> (7 - i % 8)) & 1) != 0;
}

base::Result<BitString> ParseBitString(std::span<const std::uint8_t> body) {
  if (body.empty()) return base::Fail(Malformed("bit string"));
  const unsigned unused = body[0];
  const auto bytes = body.subspan(1);
  // Refused: more than 7 unused bits, unused bits with no bytes, or nonzero padding. So 05 a0 is
  // three bits long, while 05 a1 is malformed.
  if (unused > 7 || (bytes.empty() && unused != 0) ||
      (!bytes.empty() && (bytes.back() & ((1u << unused) - 1)) != 0)) {
    return base::Fail(Malformed("bit string"));
  }
  return BitString{bytes, unused};
}

base::Result<bool> ParseBoolean(std::span<const std::uint8_t> body) {
  if (body.size() != 1 || (body[0] != 0x00 && body[0] != 0xff)) return base::Fail(Malformed("boolean"));
  return body[0] == 0xff;
}

namespace {

// Reads n decimal digits at pos.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // Callers keep pos within s, so the difference cannot wrap; out may be partly written on
  // failure.
  if (s.size() - pos < n) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

}  // namespace

base::Result<base::Seconds> ParseTime(const Element& element) {
  const bool utc = element.tag == kUTCTime;
  if (!utc && element.tag != kGeneralizedTime) return base::Fail("asn1: time is neither UTCTime nor GeneralizedTime");
  const std::string_view s = base::AsText(element.body);
  const base::Error bad(utc ? "asn1: malformed UTCTime" : "asn1: malformed GeneralizedTime");
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (utc) {
    if (!Digits(s, pos, 2, year)) return base::Fail(bad);
    // Two-digit years pivot at 50: 49 is 2049 and 50 is 1950.
    year += year >= 50 ? 1900 : 2000;
  } else if (!Digits(s, pos, 4, year)) {
    return base::Fail(bad);
  }
  if (!Digits(s, pos, 2, month) || !Digits(s, pos, 2, day) || !Digits(s, pos, 2, hour) || !Digits(s, pos, 2, minute)) {
    return base::Fail(bad);
  }
  if (utc) {
    // Seconds are optional in UTCTime and are read only when a digit follows; a single digit
    // fails.
    if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && !Digits(s, pos, 2, second)) return base::Fail(bad);
  } else {
    if (!Digits(s, pos, 2, second)) return base::Fail(bad);
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      const std::size_t start = ++pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      if (pos == start) return base::Fail(bad);
    }
  }
  int offset_minutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!Digits(s, pos, 2, oh) || !Digits(s, pos, 2, om) || oh > 23 || om > 59) return base::Fail(bad);
    // The offset is subtracted below: 991231230000-0130 is 1999-12-31 23:00 local, so 2000-01-01
    // 00:30 UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return base::Fail(bad);
  }
  if (pos != s.size()) return base::Fail(bad);

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as February 30; a leap second of 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return base::Fail(bad);
  return base::Seconds{sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second} - minutes{offset_minutes};
}

}  // namespace crypto::der
