// A small reader for DER (the distinguished encoding of ASN.1): one element at a time,
// definite minimal lengths only, the writer of such a length, plus decoders for the few primitive types a certificate
// needs (object identifiers, integers, bit strings, booleans, times).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/codec.h"
#include "base/error.h"

namespace crypto::der {

// Identifier octets of the universal types and context tags read here (low tag numbers only).
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kUTF8String = 0x0c;
inline constexpr std::uint8_t kNumericString = 0x12;
inline constexpr std::uint8_t kPrintableString = 0x13;
inline constexpr std::uint8_t kT61String = 0x14;
inline constexpr std::uint8_t kIA5String = 0x16;
inline constexpr std::uint8_t kUTCTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kBMPString = 0x1e;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
// [n] with the constructed bit, as used for EXPLICIT tags.
inline constexpr std::uint8_t ContextConstructed(unsigned n) { return static_cast<std::uint8_t>(0xa0 | n); }
// [n] primitive, as used for IMPLICIT tags of primitive types.
inline constexpr std::uint8_t ContextPrimitive(unsigned n) { return static_cast<std::uint8_t>(0x80 | n); }

struct Element {
  std::uint8_t tag = 0;                  // the identifier octet (class, constructed bit, number)
  std::span<const std::uint8_t> body;    // the contents octets
  std::span<const std::uint8_t> whole;   // identifier, length and contents
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : rest_(data) {}

  bool Empty() const { return rest_.empty(); }
  // The identifier octet of the next element, if there is one.
  std::optional<std::uint8_t> PeekTag() const;
  // Reads the next element, whatever its tag.
  base::Result<Element> Next();
  // Reads the next element and fails unless its identifier octet is tag; what names the
  // element in the error text.
  base::Result<Element> Expect(std::uint8_t tag, const char* what);
  // Reads the next element when it carries tag; nullopt (reading nothing) when it does not.
  base::Result<std::optional<Element>> Optional(std::uint8_t tag, const char* what);

 private:
  std::span<const std::uint8_t> rest_;
};

// Appends the definite, minimal length octets of an element whose contents are n bytes.
void AppendLength(base::Bytes& out, std::size_t n);

// Object identifier contents in dotted form ("1.2.840.113549.1.1.1").
base::Result<std::string> ParseOid(std::span<const std::uint8_t> body);

// A two's-complement INTEGER: the magnitude big-endian without leading zero bytes (empty
// for zero) and its sign. Non-minimal encodings are refused.
struct BigInt {
  base::Bytes magnitude;
  bool negative = false;
};
base::Result<BigInt> ParseInteger(std::span<const std::uint8_t> body);

// A BIT STRING: the bytes with the number of unused bits at the end of the last one,
// which must be zero bits.
struct BitString {
  std::span<const std::uint8_t> bytes;
  unsigned unused_bits = 0;
  std::size_t BitLength() const { return bytes.size() * 8 - unused_bits; }
  // Bit i, counting from the first (most significant) bit of the first byte.
  bool At(std::size_t i) const;
};
base::Result<BitString> ParseBitString(std::span<const std::uint8_t> body);

base::Result<bool> ParseBoolean(std::span<const std::uint8_t> body);

// UTCTime (YYMMDDHHMM[SS], years 50-99 are 19xx) or GeneralizedTime (YYYYMMDDHHMMSS with
// an optional fraction, which is dropped), each ending in "Z" or a +hhmm/-hhmm offset;
// the result is in UTC.
base::Result<base::Seconds> ParseTime(const Element& element);

}  // namespace crypto::der
