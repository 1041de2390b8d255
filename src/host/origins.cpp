/*
 * Decides whether a page origin may use the service and lists the rules for display. The
 * compiled-in origins are built once and shared by both.
 */
#include "host/origins.h"

#include <algorithm>
#include <array>

#include "build_config.h"

namespace host {

const std::vector<std::string>& builtinOrigins() {
  static const std::vector<std::string> origins{TAVRO_ORIGIN_BARE, TAVRO_ORIGIN_WWW};
  return origins;
}

bool OriginPolicy::Allows(std::string_view origin) const {
  if (origin.empty()) return false;
  const auto& builtin = builtinOrigins();
  if (std::find(builtin.begin(), builtin.end(), origin) != builtin.end()) return true;
  if (std::find(Extra.begin(), Extra.end(), origin) != Extra.end()) return true;
  if (!AllowLoopback) return false;
  // Only plain http is matched, so https pages on this machine are refused.
  static constexpr std::array<std::string_view, 2> kLoopbackPrefixes{"http://localhost", "http://127.0.0.1"};
  for (std::string_view prefix : kLoopbackPrefixes) {
    if (origin == prefix) return true;
    if (origin.starts_with(prefix) && origin.substr(prefix.size()).starts_with(':')) return true;
  }
  return false;
}

std::vector<std::string> OriginPolicy::Describe() const {
  std::vector<std::string> out = builtinOrigins();
  out.insert(out.end(), Extra.begin(), Extra.end());
  if (AllowLoopback) out.emplace_back(kLoopbackDisplay);
  return out;
}

}  // namespace host
