// UTF-8 and UTF-16 handling and the few Unicode properties the system needs (printable
// characters, simple lower-casing, simple case folding), from tables generated at build
// time so that both builds give the same answers whatever the C library's locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar for an invalid byte
  std::size_t size;  // bytes consumed: 1 for an invalid byte, 0 only at the end of the text
};

// Decodes the character at text[pos]: an invalid or truncated sequence, an encoded
// surrogate or an over-long form consumes exactly one byte and gives U+FFFD.
DecodedRune DecodeRune(std::string_view text, std::size_t pos);
void AppendRune(std::string& out, char32_t rune);
bool ValidUTF8(std::string_view text);
// Replaces every byte that is not part of a valid sequence with U+FFFD.
std::string ToValidUTF8(std::string_view text);

bool IsPrint(char32_t rune);
char32_t ToLowerRune(char32_t rune);
// Lower-cases every character (simple mapping); invalid bytes become U+FFFD.
std::string ToLower(std::string_view text);
// Equality without regard to case, by simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Unicode white space (the White_Space property).
bool IsSpace(char32_t rune);
std::string_view TrimSpace(std::string_view text);

// UTF-16 conversions; invalid input characters become U+FFFD.
std::u16string ToUTF16(std::string_view text);
std::string FromUTF16(std::u16string_view text);

}  // namespace base
