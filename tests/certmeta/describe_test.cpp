// Certificate description: the Indian-CA name heuristic, validity and key-usage flags, the
// serial and time texts, chain verification against the embedded CCA set, and the JSON form.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "base/codec.h"
#include "certmeta/certinfo.h"
#include "certmeta/trust.h"
#include "support/cert_builder.h"
#include "support/pem_cert.h"
#include "support/test_files.h"

namespace {

using namespace std::chrono_literals;
using crypto::Attribute;
using crypto::Name;

// Builds a UTC instant by taking whole days since the epoch from sys_days and adding the time of
// day; e.g. Utc(2024, 2, 29, 23, 59, 59) is one second before 2024-03-01T00:00:00Z.
base::Seconds Utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return base::Seconds(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// Makes a test certificate whose only set fields are the two names, for checks that depend on
// names alone.
crypto::CertPtr WithNames(Name subject, Name issuer) {
  crypto::Certificate::Fields f;
  f.subject = std::move(subject);
  f.issuer = std::move(issuer);
  return testsupport::MakeCert(std::move(f));
}

// Looks up one PEM file by exact path in the embedded tree; a missing path records a non-fatal
// failure and returns null, so callers check before dereferencing.
crypto::CertPtr Embedded(const base::FileTree& tree, std::string_view path) {
  for (const auto& f : tree.files()) {
    if (f.path == path) return testsupport::CertFromPEM(f.data);
  }
  ADD_FAILURE() << "not embedded: " << path;
  return nullptr;
}

// Builders for the country, organization, unit and common-name attributes; the third field is the
// ASN.1 string tag, 19 (PrintableString) for the country and 12 (UTF8String) for the rest.
Attribute C(std::string v) { return {"2.5.4.6", std::move(v), 19}; }
Attribute O(std::string v) { return {"2.5.4.10", std::move(v), 12}; }
Attribute OU(std::string v) { return {"2.5.4.11", std::move(v), 12}; }
Attribute CN(std::string v) { return {"2.5.4.3", std::move(v), 12}; }

TEST(LooksLikeIndianCA, CountryGateAndWholeWords) {
  struct Case {
    const char* what;
    Name issuer, subject;
    bool want;
  };
  // The gate needs country IN in either name, ignoring case, as a C attribute or as 'c=in'
  // anywhere in the name text, even inside another value. The issuer, never the subject alone,
  // must also hold a CA keyword as a whole word. Only ASCII letters and digits extend a word, so
  // hyphens, parentheses and non-ASCII letters are boundaries.
  const Case cases[] = {
      {"no country anywhere", {CN("Sify Sub CA"), O("Sify")}, {CN("Asha")}, false},
      {"issuer C IN", {C("IN"), CN("Sify Sub CA"), O("Sify")}, {CN("Asha")}, true},
      {"issuer C in lower case", {C("in"), CN("Sify Sub CA")}, {CN("Asha")}, true},
      {"subject C in mixed case", {CN("Sify Sub CA")}, {C("In"), CN("Asha")}, true},
      {"c=in inside an issuer value", {OU("ABC=Internal"), CN("Sify Sub CA")}, {CN("Asha")}, true},
      {"C=INDIA in the subject text", {CN("NIC Sub-CA")}, {C("INDIA"), CN("Asha")}, true},
      {"other country", {C("US"), CN("Sify Sub CA")}, {C("LK"), CN("Asha")}, false},
      {"keyword inside a word", {C("IN"), O("Technicians Ltd")}, {CN("Asha")}, false},
      {"keyword in parentheses", {C("IN"), CN("CA (NIC)")}, {CN("Asha")}, true},
      {"keyword before a hyphen", {C("IN"), CN("NIC Sub-CA")}, {CN("Asha")}, true},
      {"hyphenated keyword", {C("IN"), CN("e-Mudhra Sub CA")}, {CN("Asha")}, true},
      {"keyword with parentheses", {C("IN"), CN("(n)Code Solutions CA 2022")}, {CN("Asha")}, true},
      {"digit after the keyword", {C("IN"), CN("ncode2 CA")}, {CN("Asha")}, false},
      {"digit before the keyword", {C("IN"), CN("2sify CA")}, {CN("Asha")}, false},
      {"non-ASCII letter is a boundary", {C("IN"), CN("\u00dcNIC")}, {CN("Asha")}, true},
      {"upper-case keyword", {C("IN"), O("SAFESCRYPT LIMITED")}, {CN("Asha")}, true},
      {"two-word keyword", {C("IN"), O("National Informatics Centre")}, {CN("Asha")}, true},
      {"keyword only in the subject", {C("IN"), CN("Acme Root")}, {CN("eMudhra staff")}, false},
      {"CCA India by the last rule", {C("IN"), CN("CCA India 2022"), O("India PKI")}, {CN("Asha")}, true},
      {"CCA-India by the last rule", {C("IN"), O("CCA-India")}, {CN("Asha")}, true},
      {"CCA India without the country", {CN("CCA India 2022")}, {CN("Asha")}, false},
  };
  // WithNames takes the subject first, so the pair is passed in that order although the case lists
  // the issuer first.
  for (const Case& c : cases) {
    EXPECT_EQ(certmeta::looksLikeIndianCA(*WithNames(c.subject, c.issuer)), c.want) << c.what;
  }
}

TEST(ContainsCountryIN, IgnoresCaseOnly) {
  // Only an exact two-letter match, ignoring case, counts: "IND", a leading space and the empty
  // string are refused, and an empty list gives false.
  EXPECT_TRUE(certmeta::containsCountryIN({"US", "iN"}));
  EXPECT_FALSE(certmeta::containsCountryIN({"IND", " IN", ""}));
  EXPECT_FALSE(certmeta::containsCountryIN({}));
}

TEST(Describe, InDateIncludesBothBounds) {
  crypto::Certificate::Fields f;
  f.not_before = Utc(2024, 1, 1, 10, 0, 0);
  f.not_after = Utc(2026, 6, 30, 23, 59, 59);
  const crypto::CertPtr cert = testsupport::MakeCert(f);
  struct Case {
    base::Instant now;
    bool want;
  };
  // Both bounds are inclusive and compared at full clock precision, so a millisecond past
  // not_after is already out of date.
  const Case cases[] = {
      {f.not_before, true},
      {f.not_after, true},
      {f.not_before - 1s, false},
      {f.not_after + 1s, false},
      {f.not_after + 1ms, false},  // exact to the instant, not to the second
      {Utc(2025, 3, 1), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(certmeta::Describe(*cert, false, c.now, nullptr, nullptr).InDate, c.want)
        << (c.now - f.not_before).count();
  }
}

TEST(Describe, InDateWithDatesBeyondANanosecondClock) {
  const base::Seconds noEnd = Utc(9999, 12, 31, 23, 59, 59);
  struct Case {
    const char* name;
    base::Seconds from, to;
    bool want;
  };
  // These bounds lie outside what a signed 64-bit nanosecond count can hold (roughly 1677 to
  // 2262), and InDate must still order them correctly against a 2025 instant.
  const Case cases[] = {
      {"ends 9999-12-31", Utc(2024, 1, 1), noEnd, true},
      {"starts in 2611", Utc(2611, 1, 1), Utc(2620, 1, 1), false},
      {"starts in 1650", Utc(1650, 1, 1), Utc(2034, 1, 1), true},
      {"ended in 1677", Utc(1650, 1, 1), Utc(1677, 1, 1), false},
  };
  for (const Case& c : cases) {
    crypto::Certificate::Fields f;
    f.not_before = c.from;
    f.not_after = c.to;
    EXPECT_EQ(certmeta::Describe(*testsupport::MakeCert(f), false, Utc(2025, 6, 1), nullptr, nullptr).InDate, c.want)
        << c.name;
  }
}

TEST(Describe, DigitalSignatureFromKeyUsage) {
  struct Case {
    std::uint16_t usage;
    bool want;
  };
  // Only the digitalSignature bit grants signing: with no key-usage extension (no bits) signing
  // counts as allowed, while nonRepudiation or certSign alone does not.
  const Case cases[] = {
      {0, true},  // no key-usage extension
      {crypto::kKeyUsageNonRepudiation, false},
      {crypto::kKeyUsageDigitalSignature | crypto::kKeyUsageNonRepudiation, true},
      {crypto::kKeyUsageCertSign, false},
  };
  for (const Case& c : cases) {
    crypto::Certificate::Fields f;
    f.key_usage = c.usage;
    EXPECT_EQ(certmeta::hasDigitalSignature(*testsupport::MakeCert(f)), c.want) << c.usage;
  }
}

// The key-usage table the page-side package's server check reads too (tests/web): the BIT
// STRING's contents, the 16 bits read from it, and what they mean for a signer.
TEST(Describe, KeyUsageTableSharedWithThePackage) {
  // Each row gives a name, the key-usage contents as hex (or null for no extension), the expected
  // 16-bit usage and the expected digitalSignature flag. A certificate is built from the bits and
  // parsed back, so the real decoder is exercised.
  const boost::json::value table = boost::json::parse(testsupport::TestFile("key-usage.json"));
  ASSERT_GT(table.as_array().size(), 0u);
  for (const boost::json::value& row : table.as_array()) {
    const boost::json::object& c = row.as_object();
    const std::string name(c.at("name").as_string());
    testsupport::CertRecipe recipe;
    if (!c.at("bits").is_null()) {
      auto bits = base::HexDecode(c.at("bits").as_string());
      ASSERT_TRUE(bits) << name;
      recipe.key_usage = *bits;
    }
    auto cert = crypto::Certificate::Parse(testsupport::BuildCert(recipe));
    ASSERT_TRUE(cert) << name << ": " << cert.error().Message();
    EXPECT_EQ((*cert)->KeyUsage(), c.at("usage").to_number<std::uint16_t>()) << name;
    EXPECT_EQ(certmeta::hasDigitalSignature(**cert), c.at("digitalSignature").as_bool()) << name;
  }
}

TEST(SerialText, Forms) {
  struct Case {
    bool has;
    base::Bytes magnitude;
    bool negative;
    std::string want;
  };
  // The serial is a sign flag plus big-endian magnitude bytes, printed as lowercase hex without
  // leading zeros. {0x0a, 0xbc} gives "abc" and {0x01, 0x00} gives "100". An empty magnitude gives
  // "0", and a certificate with no serial prints "<nil>".
  const Case cases[] = {
      {true, {}, false, "0"},
      {true, {0xab}, false, "ab"},
      {true, {0x0a, 0xbc}, false, "abc"},
      {true, {0x01, 0x00}, false, "100"},
      {true, {0x12, 0x34}, true, "-1234"},
      {false, {}, false, "<nil>"},
  };
  for (const Case& c : cases) {
    crypto::Certificate::Fields f;
    f.has_serial = c.has;
    f.serial_magnitude = c.magnitude;
    f.serial_negative = c.negative;
    EXPECT_EQ(certmeta::SerialText(*testsupport::MakeCert(f)), c.want);
  }
}

// Times print as ISO 8601 UTC in whole seconds, including a leap day, a date before the epoch and
// the year 9999.
TEST(TimeText, UtcWholeSeconds) {
  EXPECT_EQ(certmeta::TimeText(Utc(2032, 2, 15, 12, 32, 19)), "2032-02-15T12:32:19Z");
  EXPECT_EQ(certmeta::TimeText(Utc(1970, 1, 1)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(certmeta::TimeText(Utc(2024, 2, 29, 23, 59, 59)), "2024-02-29T23:59:59Z");
  EXPECT_EQ(certmeta::TimeText(Utc(1950, 1, 1)), "1950-01-01T00:00:00Z");
  EXPECT_EQ(certmeta::TimeText(Utc(9999, 12, 31, 23, 59, 59)), "9999-12-31T23:59:59Z");
}

// Serial numbers, validity texts and flags as read from real encodings.
TEST(Describe, ParsedFixtures) {
  struct Case {
    const char* file;
    std::string serial, from, to;
    bool digitalSignature;
  };
  // The -0530 offsets are undone on printing: 23:30 on 2024-02-29 at -0530 is 05:00 UTC on 1
  // March, and 06:30 becomes 12:00.
  const Case cases[] = {
      {"describe/names.pem", "0", "2024-01-01T00:00:00Z", "2034-01-01T00:00:00Z", false},  // nonRepudiation only
      // UTCTime 240229233000-0530 and GeneralizedTime 20510615063000-0530
      {"describe/times.pem", "-1234", "2024-03-01T05:00:00Z", "2051-06-15T12:00:00Z", true},
      {"describe/gentime.pem", "ab", "2024-01-01T00:00:00Z", "2060-01-01T00:00:00Z", true},  // serial 00 AB
      {"describe/leaf.pem", "1001", "2024-01-01T00:00:00Z", "2034-01-01T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    const crypto::CertPtr cert = testsupport::FixtureCert(c.file);
    ASSERT_NE(cert, nullptr) << c.file;
    const certmeta::CertInfo info = certmeta::Describe(*cert, true, Utc(2025, 1, 1), nullptr, nullptr);
    EXPECT_EQ(info.SerialNumber, c.serial) << c.file;
    EXPECT_EQ(info.ValidFrom, c.from) << c.file;
    EXPECT_EQ(info.ValidTo, c.to) << c.file;
    EXPECT_EQ(info.DigitalSignature, c.digitalSignature) << c.file;
  }
}

// Every field of the embedded root, described against the embedded trust set; subject and issuer
// are equal because the root is self-signed.
TEST(Describe, GenuineRootInFull) {
  const crypto::CertPtr root = Embedded(certmeta::rootFiles(), "cca/root/cca-india-2022.pem");
  ASSERT_NE(root, nullptr);
  // CCATrust builds the root and intermediate pools from the embedded files and can fail, so its
  // error message is shown before any use.
  auto trust = certmeta::CCATrust();
  ASSERT_TRUE(trust) << trust.error().Message();
  const certmeta::CertInfo info =
      certmeta::Describe(*root, false, Utc(2025, 6, 1), trust->Roots.get(), trust->Intermediates.get());
  EXPECT_EQ(info.Thumbprint, "a79e41380bab3ed7f5188d9a5209cefcb3ca6991");
  EXPECT_EQ(info.Subject, "CN=CCA India 2022,O=India PKI,C=IN");
  EXPECT_EQ(info.Issuer, "CN=CCA India 2022,O=India PKI,C=IN");
  EXPECT_EQ(info.CommonName, "CCA India 2022");
  EXPECT_EQ(info.Organization, "India PKI");
  EXPECT_EQ(info.SerialNumber, "762433ebdb26765a8560cd0aa82fe117");
  EXPECT_EQ(info.ValidFrom, "2022-02-02T12:04:37Z");
  EXPECT_EQ(info.ValidTo, "2042-02-02T12:04:37Z");
  EXPECT_FALSE(info.HasPrivateKey);
  EXPECT_TRUE(info.InDate);
  EXPECT_FALSE(info.DigitalSignature);  // keyCertSign and cRLSign only
  EXPECT_TRUE(info.LooksLikeIndianCA);
  EXPECT_TRUE(info.ChainVerified);
  EXPECT_TRUE(info.IsCA);
}

// With repeats, CommonName takes the last CN ("new" over "old") and Organization the first O
// ("First Org"); a name with neither gives empty strings.
TEST(Describe, CommonNameIsLastOrganizationIsFirst) {
  const certmeta::CertInfo info = certmeta::Describe(
      *WithNames({O("First Org"), CN("old"), O("Second Org"), CN("new")}, {}), true, Utc(2025, 1, 1), nullptr, nullptr);
  EXPECT_EQ(info.CommonName, "new");
  EXPECT_EQ(info.Organization, "First Org");
  const certmeta::CertInfo none = certmeta::Describe(*WithNames({C("IN")}, {}), true, Utc(2025, 1, 1), nullptr, nullptr);
  EXPECT_EQ(none.CommonName, "");
  EXPECT_EQ(none.Organization, "");
}

// A sub-CA verifies only with both the roots and the intermediates that link it to a root, and
// only while its validity covers the given time. The root verifies only when the roots pool is
// given.
TEST(ChainVerifies, AgainstTheEmbeddedSet) {
  auto trust = certmeta::CCATrust();
  ASSERT_TRUE(trust) << trust.error().Message();
  const crypto::CertPool* roots = trust->Roots.get();
  const crypto::CertPool* intermediates = trust->Intermediates.get();
  const crypto::CertPtr root = Embedded(certmeta::rootFiles(), "cca/root/cca-india-2022.pem");
  // Its basic constraints are not marked critical; a strict verifier would refuse it.
  const crypto::CertPtr ncodeSub = Embedded(certmeta::intermediateFiles(), "cca/intermediate/ncode-dsc-subca-2022.pem");
  const crypto::CertPtr xtraSub = Embedded(certmeta::intermediateFiles(), "cca/intermediate/xtratrust-subca-2022.pem");
  ASSERT_TRUE(root && ncodeSub && xtraSub);

  // The case holds the certificate by reference, so the CertPtrs above must outlive the cases
  // array.
  struct Case {
    const char* what;
    const crypto::Certificate& cert;
    base::Instant now;
    const crypto::CertPool* roots;
    const crypto::CertPool* intermediates;
    bool want;
  };
  // One fixed instant keeps the cases independent of the real clock; the 2032 case lies past the
  // sub-CA's end.
  const base::Instant now = Utc(2025, 6, 1);
  const Case cases[] = {
      {"sub-CA through its CA", *ncodeSub, now, roots, intermediates, true},
      {"another sub-CA", *xtraSub, now, roots, intermediates, true},
      {"the root itself", *root, now, roots, intermediates, true},
      {"roots absent", *xtraSub, now, nullptr, intermediates, false},
      {"roots absent, the root itself", *root, now, nullptr, intermediates, false},
      {"no intermediates to complete the chain", *xtraSub, now, roots, nullptr, false},
      {"after the sub-CA expired", *xtraSub, Utc(2032, 3, 4), roots, intermediates, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(certmeta::chainVerifies(c.cert, c.now, c.roots, c.intermediates), c.want) << c.what;
  }
}

TEST(WriteMembers, KeysInOrder) {
  // Aggregate order follows CertInfo: six strings (thumbprint to serial), the two validity texts,
  // then the six flags in output order.
  certmeta::CertInfo info{"ab12", "CN=<S>", "CN=I & co", "S", "Org", "1f", "2024-01-01T00:00:00Z",
                          "2034-01-01T00:00:00Z", true, false, true, false, true, false};
  base::JsonWriter w;
  w.BeginObject();
  certmeta::WriteMembers(w, info);
  w.EndObject();
  EXPECT_EQ(w.text(),
            R"({"thumbprint":"ab12","subject":"CN=\u003cS\u003e","issuer":"CN=I \u0026 co","commonName":"S",)"
            R"("organization":"Org","serialNumber":"1f","validFrom":"2024-01-01T00:00:00Z",)"
            R"("validTo":"2034-01-01T00:00:00Z","hasPrivateKey":true,"inDate":false,"digitalSignature":true,)"
            R"("looksLikeIndianCa":false,"chainVerified":true,"isCa":false})");
}

}  // namespace
