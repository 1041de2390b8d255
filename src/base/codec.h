// Base64 (RFC 4648 standard alphabet) and hexadecimal codecs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet with "=" padding.
std::string Base64Encode(std::span<const std::uint8_t> data);
// Decoding skips carriage returns and line feeds anywhere in the text. The padded form
// requires correct "=" padding; the raw form refuses "=". Bits after the last whole byte
// are not checked.
std::optional<Bytes> Base64DecodePadded(std::string_view text);
std::optional<Bytes> Base64DecodeRaw(std::string_view text);

// The value of one hexadecimal digit in either case, or -1.
int HexDigitValue(char c);

// Equality without regard to ASCII case (HTTP header names and tokens); other bytes compare
// as they are.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Hexadecimal in either case, an even number of digits, nothing else.
std::optional<Bytes> HexDecode(std::string_view text);

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace base
