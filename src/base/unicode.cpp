/*
 * Decodes and encodes UTF-8 one character at a time, and builds validation, case, white-space and
 * UTF-16 conversion on that loop. DecodeRune takes exactly one byte for each error, so every loop
 * advances and each invalid byte becomes U+FFFD. Properties come from sorted tables searched by
 * binary search.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>

namespace base {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};
struct CodeMap {
  char32_t from;
  char32_t to;
};

#include "unicode_tables.inc"

// Binary search over a table that must be sorted by from; a rune that is not in it maps to itself.
char32_t Lookup(const CodeMap* begin, const CodeMap* end, char32_t rune) {
  const CodeMap* it = std::lower_bound(begin, end, rune, [](const CodeMap& m, char32_t r) { return m.from < r; });
  return (it != end && it->from == rune) ? it->to : rune;
}

char32_t Fold(char32_t rune) { return Lookup(std::begin(kFold), std::end(kFold), rune); }

}  // namespace

DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
  // Past the end the size is 0; callers loop only while pos < size, so they never get it.
  if (pos >= text.size()) return {kReplacementChar, 0};
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t rune;
  char32_t min;
  // 0xC0 and 0xC1 could only start over-long two-byte forms, and 0xF5 and above would exceed
  // U+10FFFF, so they fall to the one-byte error.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  // The lead byte and all need continuation bytes must be present; for example, E2 82 at the end
  // of the text is truncated.
  if (text.size() - pos <= need) return {kReplacementChar, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  // min rejects over-long forms: E0 80 80 decodes to 0, which is below 0x800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kReplacementChar, 1};
  return {rune, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    // A U+FFFD that really is in the text decodes with size 3, so only an invalid byte has size 1.
    if (d.rune == kReplacementChar && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view text) {
  // Valid text is copied unchanged; each invalid byte grows from 1 to 3 bytes.
  if (ValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    AppendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

bool IsPrint(char32_t rune) {
  const CodeRange* end = std::end(kPrintable);
  // With ranges sorted by first, the candidate is the last range starting at or below rune; rune
  // is printable only if it is not past that range's end.
  const CodeRange* it =
      std::upper_bound(std::begin(kPrintable), end, rune, [](char32_t r, const CodeRange& c) { return r < c.first; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return rune <= it->last;
}

char32_t ToLowerRune(char32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + 32 : rune;
  return Lookup(std::begin(kLower), std::end(kLower), rune);
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    AppendRune(out, ToLowerRune(d.rune));
    i += d.size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune x = DecodeRune(a, i);
    const DecodedRune y = DecodeRune(b, j);
    // Equal runes match without a lookup, so invalid bytes on both sides, both U+FFFD, compare
    // equal.
    if (x.rune != y.rune && Fold(x.rune) != Fold(y.rune)) return false;
    i += x.size;
    j += y.size;
  }
  return i == a.size() && j == b.size();
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  // start and end mark the first and last non-space character; text that is empty or all space
  // leaves start >= end and gives an empty view.
  std::size_t start = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    if (!IsSpace(d.rune)) {
      start = std::min(start, i);
      end = i + d.size;
    }
    i += d.size;
  }
  return start < end ? text.substr(start, end - start) : std::string_view();
}

std::u16string ToUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    char32_t r = d.rune;
    // For example, U+1F600 less 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00. DecodeRune
    // yields no surrogates, so the else branch pushes only valid units.
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
    i += d.size;
  }
  return out;
}

std::string FromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    // D83D DE00 combines to U+1F600; an unpaired surrogate becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacementChar;
    }
    AppendRune(out, u);
  }
  return out;
}

}  // namespace base
