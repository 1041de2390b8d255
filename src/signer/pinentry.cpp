// The portable half of the PIN dialog client: the secret text, Assuan escaping and decoding,
// reply classification and the choice of the program.
#include "signer/pinentry.h"

#include <charconv>

#include "base/codec.h"

namespace signer {

// Writing through a volatile pointer keeps each zero store even though the buffer is never read
// again; a null buffer or zero size does nothing.
void Wipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) *p++ = 0;
}

// Clearing the source leaves it empty for certain, whatever the move left behind.
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old secret is wiped before its buffer is replaced.
    clear();
    text_ = std::move(other.text_);
    other.text_.clear();
  }
  return *this;
}

bool SecretText::push_back(char c) {
  if (text_.capacity() < kCapacity) text_.reserve(kCapacity);  // before the first character only
  // One byte is held back, so the text holds at most 255 characters: at size 254 the push
  // succeeds, and at 255 it is refused.
  if (text_.size() + 1 >= kCapacity) return false;
  text_.push_back(c);
  return true;
}

void SecretText::clear() {
  Wipe(text_.data(), text_.size());
  text_.clear();
}

std::string AssuanEscape(std::string_view text, std::size_t maxBytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool escape = c == '%' || c < 0x20 || c == 0x7f;
    // A byte whose output would pass maxBytes ends the text, and an escape counts all three of its
    // bytes; with maxBytes 4, "ab\n" gives "ab", since %0A would make 5.
    if (out.size() + (escape ? 3 : 1) > maxBytes) break;
    if (escape) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool AssuanDecodeInto(std::string_view data, SecretText& out) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '%') {
      // A "%" needs two bytes after it: in "%4" i+2 equals the size, so the data is refused.
      if (i + 2 >= data.size()) return false;
      const int hi = base::HexDigitValue(data[i + 1]);
      const int lo = base::HexDigitValue(data[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A full SecretText fails the decode, and the bytes already appended stay in out.
    if (!out.push_back(c)) return false;
  }
  return true;
}

AssuanReply ParseAssuanReply(std::string_view line) {
  // A keyword matches on its own or followed by a space, so "OKAY" is not OK.
  const auto keyword = [&](std::string_view word) {
    return line == word || (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ');
  };
  const auto after = [&](std::string_view word) {
    // Gives empty for a bare keyword, otherwise the text after the keyword's single space.
    return line.size() > word.size() ? line.substr(word.size() + 1) : std::string_view{};
  };
  AssuanReply r;
  if (keyword("OK")) {
    r.kind = AssuanReply::Kind::kOk;
    r.rest = after("OK");
  } else if (keyword("ERR")) {
    r.kind = AssuanReply::Kind::kErr;
    r.rest = after("ERR");
    // When no number follows, from_chars leaves errCode at 0.
    std::from_chars(r.rest.data(), r.rest.data() + r.rest.size(), r.errCode);
  } else if (keyword("D")) {
    r.kind = AssuanReply::Kind::kData;
    r.rest = after("D");
  } else if (keyword("S")) {
    r.kind = AssuanReply::Kind::kStatus;
    r.rest = after("S");
  } else if (line.starts_with('#')) {
    r.kind = AssuanReply::Kind::kComment;
  } else if (keyword("INQUIRE")) {
    r.kind = AssuanReply::Kind::kInquire;
    r.rest = after("INQUIRE");
  }
  return r;
}

bool IsCancelCode(unsigned code) {
  const unsigned err = code & 0xFFFF;  // the low bits hold the error, the high ones its source
  return err == 99 || err == 198;
}

bool IsTimeoutCode(unsigned code) { return (code & 0xFFFF) == 62; }

std::string PinentryProgram(const std::function<std::optional<std::string>(const char*)>& getenv) {
  // An empty PINENTRY counts as unset.
  if (auto value = getenv("PINENTRY"); value && !value->empty()) return *value;
  return "pinentry";
}

}  // namespace signer
