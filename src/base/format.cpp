/*
 * A printf-like formatter over typed FmtArg values, plus quoting and escaping. FormatImpl scans
 * the format for %-verbs and hands each next argument to One, which picks a rendering by verb and
 * kind. When they don't fit, One falls back to Bad's %!verb(kind=value) text. Missing and surplus
 * arguments are marked in the output too. FormatError makes the first error formatted with %w the
 * cause of the new Error, so Is still finds it. Quote and EscapeControls decode UTF-8 runes and
 * share AppendEscaped.
 */
#include "base/format.h"

#include <charconv>

#include "base/unicode.h"

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string Decimal(std::int64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Called with base 10 or 16 here; 72 bytes would hold a 64-bit value even in base 2.
std::string UnsignedIn(std::uint64_t v, int base) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, r.ptr);
}

std::string NumberList(std::span<const int> numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += ' ';
    out += Decimal(numbers[i]);
  }
  return out + "]";
}

std::string TextList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ' ';
    out += texts[i];
  }
  return out + "]";
}

std::string ByteList(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += Decimal(bytes[i]);
  }
  return out + "]";
}

// The text for a verb that doesn't fit the argument's kind; %d with the text "ab", for example,
// gives %!d(string=ab).
std::string Bad(char verb, const FmtArg& a) {
  std::string shown;
  switch (a.kind()) {
    case FmtArg::Kind::kText: shown = "string=" + std::string(a.text()); break;
    case FmtArg::Kind::kSigned: shown = "int=" + Decimal(a.signed_value()); break;
    case FmtArg::Kind::kUnsigned: shown = "uint=" + UnsignedIn(a.unsigned_value(), 10); break;
    case FmtArg::Kind::kBool: shown = std::string("bool=") + (a.unsigned_value() ? "true" : "false"); break;
    case FmtArg::Kind::kBytes: shown = "bytes=" + HexLower(a.bytes()); break;
    case FmtArg::Kind::kError: shown = "error=" + a.error()->Message(); break;
    case FmtArg::Kind::kNumberList: shown = "list=" + NumberList(a.numbers()); break;
    case FmtArg::Kind::kTextList: shown = "list=" + TextList(*a.texts()); break;
  }
  return std::string("%!") + verb + "(" + shown + ")";
}

std::string One(char verb, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (verb) {
    case 's':
      if (a.kind() == K::kText) return std::string(a.text());
      if (a.kind() == K::kError) return a.error()->Message();
      // Bytes under %s come out raw, unescaped.
      if (a.kind() == K::kBytes) return std::string(reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size());
      if (a.kind() == K::kTextList) return TextList(*a.texts());
      break;
    case 'v':
    case 'w':
      switch (a.kind()) {
        case K::kText: return std::string(a.text());
        case K::kSigned: return Decimal(a.signed_value());
        case K::kUnsigned: return UnsignedIn(a.unsigned_value(), 10);
        case K::kBool: return a.unsigned_value() ? "true" : "false";
        case K::kBytes: return ByteList(a.bytes());
        case K::kError: return a.error()->Message();
        case K::kNumberList: return NumberList(a.numbers());
        case K::kTextList: return TextList(*a.texts());
      }
      break;
    case 'd':
      if (a.kind() == K::kSigned) return Decimal(a.signed_value());
      if (a.kind() == K::kUnsigned) return UnsignedIn(a.unsigned_value(), 10);
      if (a.kind() == K::kNumberList) return NumberList(a.numbers());
      break;
    case 'x':
      if (a.kind() == K::kUnsigned) return UnsignedIn(a.unsigned_value(), 16);
      if (a.kind() == K::kSigned) {
        const std::int64_t v = a.signed_value();
        // A negative value prints as a sign and its magnitude. Negating in unsigned arithmetic
        // avoids overflow at the minimum; -255 gives -ff.
        if (v < 0) return "-" + UnsignedIn(0 - static_cast<std::uint64_t>(v), 16);
        return UnsignedIn(static_cast<std::uint64_t>(v), 16);
      }
      if (a.kind() == K::kBytes) return HexLower(a.bytes());
      if (a.kind() == K::kText) return HexLower(a.text());
      if (a.kind() == K::kError) return HexLower(a.error()->Message());
      break;
    case 't':
      if (a.kind() == K::kBool) return a.unsigned_value() ? "true" : "false";
      break;
    case 'q':
      if (a.kind() == K::kText) return Quote(a.text());
      if (a.kind() == K::kError) return Quote(a.error()->Message());
      break;
    default:
      break;
  }
  return Bad(verb, a);
}

std::string FormatImpl(std::string_view format, std::initializer_list<FmtArg> args, const Error** cause) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A lone % at the very end is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // With too few arguments, each verb left over is marked; "%d %d" with a single argument 1
    // gives "1 %!d(MISSING)".
    if (next == args.end()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    // Only the first error under %w becomes the cause; later ones appear as text only. %w renders
    // like %v, whatever the kind.
    if (verb == 'w' && cause != nullptr && next->kind() == FmtArg::Kind::kError && *cause == nullptr) {
      *cause = next->error();
    }
    out += One(verb, *next++);
  }
  // Unused arguments are listed after the text, each as %v; "x" with the arguments 1 and 2 gives
  // "x%!(EXTRA 1 2)".
  if (next != args.end()) {
    out += "%!(EXTRA";
    for (; next != args.end(); ++next) out += " " + One('v', *next);
    out += ")";
  }
  return out;
}

void AppendEscaped(std::string& out, char32_t r, std::size_t size, std::string_view raw) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r == kReplacementChar && size == 1) {
    const auto b = static_cast<std::uint8_t>(raw[0]);
    out += "\\x";
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  } else if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHexDigits[r >> 4];
    out += kHexDigits[r & 15];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(r >> shift) & 15];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHexDigits[(r >> shift) & 15];
  }
}

}  // namespace

std::string Format(std::string_view format, std::initializer_list<FmtArg> args) {
  return FormatImpl(format, args, nullptr);
}

Error FormatError(std::string_view format, std::initializer_list<FmtArg> args) {
  const Error* cause = nullptr;
  std::string text = FormatImpl(format, args, &cause);
  // The text already holds the cause's message; the cause is kept so that Is can reach it.
  if (cause != nullptr) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    // An invalid byte is never copied: it becomes \xHH. Printable runes, as IsPrint judges them,
    // are copied unchanged.
    const bool invalid = d.rune == kReplacementChar && d.size == 1;
    if (!invalid && (d.rune == '"' || d.rune == '\\')) {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (!invalid && IsPrint(d.rune)) {
      out.append(text.substr(i, d.size));
    } else {
      AppendEscaped(out, d.rune, d.size, text.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    // Escapes C0 controls, DEL, C1 controls and U+2028 and U+2029. Unlike Quote, it copies invalid
    // bytes unchanged.
    const bool control = d.size >= 1 && !(d.rune == kReplacementChar && d.size == 1) &&
                         (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F) || d.rune == 0x2028 || d.rune == 0x2029);
    if (control) {
      AppendEscaped(out, d.rune, d.size, text.substr(i, d.size));
    } else {
      out.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string HexLower(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two lowercase digits per byte, high nibble first.
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace base
