// The eligibility policy: which described certificates may sign, and why the others may not.
#pragma once

#include <string>

#include "certmeta/certinfo.h"

namespace certmeta {

struct Policy {
  bool RequireChainVerified = false;

  struct Verdict {
    bool eligible;
    std::string reason;  // empty when eligible
  };
  Verdict Eligible(const CertInfo& info) const;
};

}  // namespace certmeta
