// Boost.JSON's SAX parser gives the strict syntax and the invalid-UTF-8 leniency; the
// name matching without regard to case, "last one wins" and null handling have no parser
// option, so this handler does them while the document streams through.
#include "base/json_reader.h"

#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include "base/codec.h"
#include "base/unicode.h"

namespace base {
namespace {

namespace json = boost::json;

class FieldsHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  FieldsHandler(std::span<const std::string_view> names) : values_(names.size()), names_(names) {}

  std::vector<std::string> values_;
  bool wrong_kind = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return Container(true); }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) { return Container(false); }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(part.data(), part.size());
    const std::string key = ToValidUTF8(key_);
    key_.clear();
    field_ = -1;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (EqualFold(key, names_[i])) {
        field_ = static_cast<int>(i);
        break;
      }
    }
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1 && field_ >= 0) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 0) return Refuse();
    if (depth_ == 1 && field_ >= 0) {
      text_.append(part.data(), part.size());
      values_[field_] = ToValidUTF8(text_);
      text_.clear();
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return Scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return Scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return Scalar(); }
  bool on_bool(bool, json::error_code&) { return Scalar(); }
  bool on_null(json::error_code&) { return true; }  // null: the field stays as it is
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool Refuse() {
    wrong_kind = true;
    return false;
  }
  // A scalar other than string or null: wrong at the top, or as the value of a known member.
  bool Scalar() {
    if (depth_ == 0 || (depth_ == 1 && field_ >= 0)) return Refuse();
    return true;
  }
  bool Container(bool object) {
    if (depth_ == 0 && !object) return Refuse();
    if (depth_ == 1 && field_ >= 0) return Refuse();
    ++depth_;
    return true;
  }

  std::span<const std::string_view> names_;
  int depth_ = 0;
  int field_ = -1;
  std::string key_;
  std::string text_;
};

// The UTF-16 code unit of a "\uXXXX" escape at text[at], or -1 when there is none.
long EscapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexDigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Boost.JSON 1.81 refuses a "\uXXXX" escape of a lone surrogate (a page that cuts a string
// inside an emoji sends one), and has no option to accept it, while invalid text inside a
// string is U+FFFD here. So every lone surrogate escape becomes "\uFFFD" (same length) before
// the parser sees the text; a copy is made only when there is one. Backslashes outside strings
// make the text malformed anyway, so the scan need not know where strings are.
std::optional<std::string> WithoutLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const long unit = EscapedUnit(text, i);
    if (unit < 0) {
      ++i;  // a two-character escape ("\\", "\"", ...): its second character is not an escape
      continue;
    }
    bool lone = false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = EscapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
      lone = true;
    } else {
      lone = unit >= 0xDC00 && unit <= 0xDFFF;
    }
    if (lone) {
      if (!out) out.emplace(text);
      out->replace(i + 2, 4, "FFFD");
    }
    i += 5;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> DecodeTextFields(std::string_view text, std::span<const std::string_view> names,
                                                  TextFieldsOptions options) {
  const std::optional<std::string> mended = WithoutLoneSurrogates(text);
  if (mended) text = *mended;
  json::parse_options po;
  po.allow_invalid_utf8 = true;
  po.max_depth = 10000;
  json::basic_parser<FieldsHandler> parser(po, names);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Fail(parser.handler().wrong_kind ? "wrong kind of JSON value" : "malformed JSON: " + ec.message());
  if (!parser.done()) return Fail("incomplete JSON value");
  if (!options.ignore_trailing_text) {
    for (std::size_t i = used; i < text.size(); ++i) {
      const char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Fail("text after the JSON value");
    }
  }
  return std::move(parser.handler().values_);
}

}  // namespace base
