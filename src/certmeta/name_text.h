// The text of a distinguished name as pages see it (attributes regrouped by type, in
// reverse order, escaped; unknown types as their DER in hexadecimal), and the lookups of
// single attributes that the description needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"

namespace certmeta {

inline constexpr std::string_view kOidCountry = "2.5.4.6";
inline constexpr std::string_view kOidOrganization = "2.5.4.10";
inline constexpr std::string_view kOidCommonName = "2.5.4.3";

// The distinguished-name text (regrouped by type, reverse order, escaped).
std::string NameText(const crypto::Name& name);
// Every value of the attribute type, in the order of the name.
std::vector<std::string> ValuesOf(const crypto::Name& name, std::string_view oid);
// The last common name, or empty.
std::string CommonNameOf(const crypto::Name& name);

}  // namespace certmeta
