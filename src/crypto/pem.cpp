// PEM decoding: "-----BEGIN <type>-----", optional "Key: value" header lines, a Base64
// body, "-----END <type>-----". A block that does not follow these rules is passed over
// and the search goes on after its BEGIN line.
#include <string>

#include "crypto/crypto.h"

namespace crypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits off the first line (without its line end and trailing blanks); rest is after it.
std::string_view GetLine(std::string_view data, std::string_view& rest) {
  const std::size_t nl = data.find('\n');
  if (nl == std::string_view::npos) {
    rest = {};
    return TrimRight(data);
  }
  rest = data.substr(nl + 1);
  return TrimRight(data.substr(0, nl));
}

// Finds the next BEGIN marker at the start of the text or of a line; returns the text
// right after the marker.
std::optional<std::string_view> NextBegin(std::string_view text) {
  if (text.starts_with(kBegin)) return text.substr(kBegin.size());
  for (std::size_t pos = text.find(kBegin); pos != std::string_view::npos; pos = text.find(kBegin, pos + 1)) {
    if (text[pos - 1] == '\n') return text.substr(pos + kBegin.size());
  }
  return std::nullopt;
}

// Decodes one block whose BEGIN marker has just been read; nullopt when it is malformed.
std::optional<std::pair<PemBlock, std::string_view>> DecodeBlock(std::string_view rest) {
  const std::string_view type_line = GetLine(rest, rest);
  if (!type_line.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));

  // Header lines run up to the first line without a colon.
  while (!rest.empty()) {
    std::string_view next;
    const std::string_view line = GetLine(rest, next);
    if (line.find(':') == std::string_view::npos) break;
    block.has_headers = true;
    rest = next;
  }

  std::size_t end_index, trailer_index;
  if (!block.has_headers && rest.starts_with(kEnd.substr(1))) {
    end_index = 0;  // empty body
    trailer_index = kEnd.size() - 1;
  } else {
    end_index = rest.find(kEnd);
    if (end_index == std::string_view::npos) return std::nullopt;
    trailer_index = end_index + kEnd.size();
  }
  std::string_view trailer = rest.substr(trailer_index);
  const std::string expected = block.type + std::string(kDashes);
  if (!trailer.starts_with(expected)) return std::nullopt;
  std::string_view after;
  if (!GetLine(trailer.substr(expected.size()), after).empty()) return std::nullopt;

  std::string body;
  for (char c : rest.substr(0, end_index)) {
    if (c != ' ' && c != '\t') body.push_back(c);
  }
  auto bytes = base::Base64DecodePadded(body);
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  return std::pair{std::move(block), after};
}

}  // namespace

std::optional<std::pair<PemBlock, std::string_view>> DecodePEM(std::string_view text) {
  std::string_view rest = text;
  while (true) {
    auto after_begin = NextBegin(rest);
    if (!after_begin) return std::nullopt;
    if (auto block = DecodeBlock(*after_begin)) return block;
    rest = *after_begin;  // malformed: search on after this BEGIN marker
  }
}

}  // namespace crypto
