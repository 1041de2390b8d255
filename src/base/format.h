// Text formatting with the system's placeholder rules: %s text, %d decimal, %x lower-case
// hex (numbers without leading zeros; bytes two digits each), %t true/false, %v natural
// text (error message, [a b c] for number lists), %q quoted (Quote), %w wrapped error
// (Errorf only), %% a percent sign. One set of helpers, used everywhere.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

// One value handed to Format. It refers to the caller's value, so it lives only
// for the duration of the call that formats it.
class FmtArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kBool, kBytes, kError, kNumberList, kTextList };

  FmtArg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  FmtArg(const char* s) : kind_(Kind::kText), text_(s) {}
  template <class T>
    requires std::same_as<T, bool>
  FmtArg(T b) : kind_(Kind::kBool), unsigned_(b ? 1 : 0) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::kSigned), signed_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::kUnsigned), unsigned_(v) {}
  FmtArg(std::span<const std::uint8_t> b) : kind_(Kind::kBytes), bytes_(b) {}
  FmtArg(const std::vector<std::uint8_t>& b) : kind_(Kind::kBytes), bytes_(b) {}
  template <std::size_t N>
  FmtArg(const std::array<std::uint8_t, N>& b) : kind_(Kind::kBytes), bytes_(b) {}
  FmtArg(const Error& e) : kind_(Kind::kError), error_(&e) {}
  FmtArg(const std::vector<int>& v) : kind_(Kind::kNumberList), numbers_(v) {}
  FmtArg(const std::vector<std::string>& v) : kind_(Kind::kTextList), texts_(&v) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t signed_value() const { return signed_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  const Error* error() const { return error_; }
  std::span<const int> numbers() const { return numbers_; }
  const std::vector<std::string>* texts() const { return texts_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  std::span<const std::uint8_t> bytes_;
  const Error* error_ = nullptr;
  std::span<const int> numbers_;
  const std::vector<std::string>* texts_ = nullptr;
};

// Formats with the placeholder rules above. A verb that does not fit its value, or a
// missing value, is written as %!<verb>(...) rather than failing.
std::string Format(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Format(format, {FmtArg(args)...});
}

// An error whose text is the formatted text; the value given for %w becomes its cause.
Error FormatError(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return FormatError(format, {FmtArg(args)...});
}

// %q: the text in double quotes; backslash before " and \; \a \b \f \n \r \t \v for those
// controls; \xNN for other control bytes and for bytes that are not valid UTF-8; \uNNNN or
// \UNNNNNNNN for other non-printable characters; printable characters as they are.
std::string Quote(std::string_view text);

// Bytes as lower-case hexadecimal, two digits per byte.
std::string HexLower(std::span<const std::uint8_t> bytes);
inline std::string HexLower(std::string_view bytes) {
  return HexLower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Text as written with %s where the text comes from outside (a web page): control
// characters become escapes as in Quote, without the surrounding quotes, so that such
// text cannot begin a forged log line. Text without control characters is unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace base
