/*
 * Base64 encoding and decoding over the standard alphabet, hexadecimal decoding, and an ASCII
 * case-insensitive comparison. Both Base64 decoders share one routine: it drops line breaks,
 * checks or refuses padding, then folds six-bit values into an accumulator and emits a byte
 * whenever eight bits are ready.
 */
#include "base/codec.h"

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<Bytes> Decode(std::string_view text, bool padded) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // pad counts trailing "=" characters, at most two. Only the padded form strips them, so in the
  // raw form any "=" reaches Sextet and fails.
  std::size_t pad = 0;
  if (padded) {
    if (clean.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && !clean.empty() && clean[clean.size() - 1 - pad] == '=') ++pad;
    clean.resize(clean.size() - pad);
  }
  // One leftover character holds six bits, too few for a byte; five characters, for example, give
  // three bytes and six stray bits. Two or three leftover characters give one or two bytes.
  if (clean.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(clean.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : clean) {
    const int v = Sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Once eight bits are buffered, the top eight leave and the rest stay in acc; the 0xFF mask
    // drops older bits. For "TQ" (19, 16), acc is 1232 with 12 bits, and 1232 >> 4 gives 0x4D,
    // leaving 4 unchecked bits.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two trailing bytes are zero-filled to 24 bits. One byte gives two characters and "==",
  // two give three characters and "=".
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> Base64DecodePadded(std::string_view text) { return Decode(text, true); }
std::optional<Bytes> Base64DecodeRaw(std::string_view text) { return Decode(text, false); }

std::optional<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(text[2 * i]), lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace base
