/*
 * Looks up headers by name without regard to ASCII case, through one shared search, for both
 * requests and replies; a reply's Set also replaces a header so that one value of that name
 * remains.
 */
#include "http/message.h"

#include <algorithm>

#include "base/codec.h"

namespace http {
namespace {

// A template so that one search serves both the const request headers and the mutable reply
// headers; it yields the first match in vector order, or end().
template <class Headers>
auto Find(Headers& headers, std::string_view name) {
  return std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return base::EqualsIgnoringAsciiCase(h.first, name); });
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  auto it = Find(headers, name);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

bool Request::HasHeader(std::string_view name) const { return Find(headers, name) != headers.end(); }

void Response::Set(std::string_view name, std::string_view value) {
  auto it = Find(headers, name);
  if (it == headers.end()) {
    headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Replacing in place keeps the header at its first position: [A:1, a:2] after Set("A", "3") is
  // [A:3].
  it->second = std::string(value);
  // Any later duplicates of the same name go: one value after Set.
  headers.erase(std::remove_if(std::next(it), headers.end(), [&](const auto& h) { return base::EqualsIgnoringAsciiCase(h.first, name); }),
                headers.end());
}

std::string_view Response::Get(std::string_view name) const {
  auto it = Find(headers, name);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace http
