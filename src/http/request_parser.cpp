/*
 * Beast calls the parser's callbacks, which copy the request line, the header fields and the body
 * bytes straight into the caller's Request. The parser records the version, whether a Host field
 * was seen and whether 100-continue was asked for. After the header, SplitTarget turns the target
 * into a decoded path and a raw query. ScanHeaderLines reads leniently, without Beast, from bytes
 * the parser refused.
 */
#include "http/request_parser.h"

#include <optional>
#include <string>

#include <boost/beast/core/string.hpp>

#include "base/codec.h"
#include "base/unicode.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;

// Only '%' is decoded; '+' stays as it is. Each '%' needs two hex digits, so "%2F" becomes '/'
// while "%2" and "%zz" fail. Decoded bytes may be any value, including NUL.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const int hi = i + 1 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// The verb enum is ignored; the method text is kept as sent, in its case.
void RequestParser::on_request_impl(bhttp::verb, sv method, sv target, int version, error_code&) {
  out_.method.assign(method.data(), method.size());
  out_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(bhttp::field f, sv name, sv value, error_code&) {
  // Set by the zero-size last chunk: every field after it is a trailer field and is dropped.
  if (trailer_) return;
  if (f == bhttp::field::host) has_host_ = true;
  if (f == bhttp::field::expect && HasToken(std::string_view(value.data(), value.size()), "100-continue")) {
    expect_continue_ = true;
  }
  out_.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

// Returns the full size, telling Beast every byte was taken.
std::size_t RequestParser::on_body_impl(sv body, error_code&) {
  out_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, sv, error_code&) {
  if (size == 0) trailer_ = true;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, sv body, error_code&) {
  out_.body.append(body.data(), body.size());
  return body.size();
}

bool SplitTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (rest == "*") {
    r.path = "*";
    return true;
  }
  if (!rest.starts_with('/')) {
    const std::size_t scheme_end = rest.find("://");
    // "://x" has an empty scheme and is refused.
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest.remove_prefix(scheme_end + 3);
    const std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  // The split comes before decoding, so an encoded "%3F" in the path never starts the query; the
  // query itself stays raw.
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    r.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = PercentDecode(rest);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

// "close, 100-Continue" holds "100-continue". With no comma left, substr takes the rest of the
// list.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (base::EqualsIgnoringAsciiCase(base::TrimSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Only lines ending in CRLF are read, up to the first blank line. A first line without two spaces
// ends the scan with no fields. Lines without a colon, or with one at the start, are skipped, and
// values are trimmed.
void ScanHeaderLines(std::string_view raw, Request& r) {
  bool first = true;
  for (std::size_t eol; (eol = raw.find("\r\n")) != std::string_view::npos; raw.remove_prefix(eol + 2)) {
    const std::string_view line = raw.substr(0, eol);
    if (line.empty()) break;
    if (first) {
      first = false;
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos) return;
      r.method = std::string(line.substr(0, sp1));
      r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
  }
}

}  // namespace http
