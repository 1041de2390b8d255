// The eligibility rules: their order, and what the strict switch changes.
#include <gtest/gtest.h>

#include "certmeta/policy.h"

namespace {

constexpr const char* kNoKey = "no private key is available for this certificate";
constexpr const char* kDates = "this certificate is expired or not yet valid";
constexpr const char* kUsage = "this certificate cannot be used for signing (no digitalSignature key usage)";
constexpr const char* kCA = "this is a Certifying Authority certificate, not a Digital Signature Certificate";
constexpr const char* kNoChain = "this certificate does not chain to a recognised CCA-India root";
constexpr const char* kNotIndian = "this does not look like a CCA-India Digital Signature Certificate";

certmeta::CertInfo Flags(bool key, bool inDate, bool digSig, bool ca, bool chain, bool indian) {
  certmeta::CertInfo i;
  i.HasPrivateKey = key;
  i.InDate = inDate;
  i.DigitalSignature = digSig;
  i.IsCA = ca;
  i.ChainVerified = chain;
  i.LooksLikeIndianCA = indian;
  return i;
}

TEST(Policy, RulesInOrder) {
  struct Case {
    const char* what;
    certmeta::CertInfo info;
    std::string lenient, strict;  // reasons; empty means eligible
  };
  const Case cases[] = {
      {"chained and Indian-looking", Flags(true, true, true, false, true, true), "", ""},
      {"chained only", Flags(true, true, true, false, true, false), "", ""},
      {"Indian-looking only", Flags(true, true, true, false, false, true), "", kNoChain},
      {"neither", Flags(true, true, true, false, false, false), kNotIndian, kNoChain},
      {"no key wins over everything", Flags(false, false, false, true, false, false), kNoKey, kNoKey},
      {"expired CA", Flags(true, false, true, true, true, true), kDates, kDates},
      {"no digitalSignature, CA", Flags(true, true, false, true, true, true), kUsage, kUsage},
      {"CA", Flags(true, true, true, true, true, true), kCA, kCA},
  };
  for (const Case& c : cases) {
    const auto lenient = certmeta::Policy{false}.Eligible(c.info);
    EXPECT_EQ(lenient.eligible, c.lenient.empty()) << c.what;
    EXPECT_EQ(lenient.reason, c.lenient) << c.what;
    const auto strict = certmeta::Policy{true}.Eligible(c.info);
    EXPECT_EQ(strict.eligible, c.strict.empty()) << c.what;
    EXPECT_EQ(strict.reason, c.strict) << c.what;
  }
}

}  // namespace
