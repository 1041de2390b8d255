// The origin policy: which web pages may use the service (the two built-in origins of the
// publisher's web application, origins added on the command line, and optionally plain-http
// pages of this machine), and its display form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

// The compiled-in origins, bare domain first, then its www host.
const std::vector<std::string>& builtinOrigins();

inline constexpr const char* kLoopbackDisplay = "http://localhost:* (development)";

struct OriginPolicy {
  std::vector<std::string> Extra;  // exact origins, in command-line order
  bool AllowLoopback = false;      // also http://localhost[:*] and http://127.0.0.1[:*]

  // Exact, byte-for-byte comparisons; an empty origin is refused.
  bool Allows(std::string_view origin) const;
  // The built-in origins, then Extra, then the loopback rule's display text when set.
  std::vector<std::string> Describe() const;
};

}  // namespace host
