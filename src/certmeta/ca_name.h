// The Indian-CA name heuristic: a certificate whose names say country IN and whose issuer
// names one of India's licensed Certifying Authorities (as a whole word) or the CCA.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"

namespace certmeta {

bool looksLikeIndianCA(const crypto::Certificate& cert);
// The same heuristic over the issuer and subject texts the caller has already printed with
// NameText (Describe prints them once for both the description and this check).
bool looksLikeIndianCAFromTexts(const crypto::Certificate& cert, std::string_view issuerText,
                                std::string_view subjectText);
// True when one of the values is "IN" without regard to case.
bool containsCountryIN(const std::vector<std::string>& countries);

}  // namespace certmeta
