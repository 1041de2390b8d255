#include <gtest/gtest.h>

#include <chrono>

#include "base/format.h"
#include "crypto/crypto.h"
#include "support/cert_builder.h"
#include "support/test_files.h"

namespace {

using namespace std::chrono;
using crypto::Certificate;
using testsupport::BuildCert;
using testsupport::CertRecipe;

base::Seconds At(year_month_day d, int h = 0, int m = 0, int s = 0) {
  return base::Seconds{sys_days{d}} + hours{h} + minutes{m} + seconds{s};
}

crypto::CertPtr ParseFixture(std::string_view path) {
  auto cert = Certificate::Parse(testsupport::FixtureDer(path));
  EXPECT_TRUE(cert.has_value()) << path << ": " << (cert ? "" : cert.error().Message());
  return cert ? *cert : nullptr;
}

base::Result<crypto::CertPtr> ParseRecipe(const CertRecipe& recipe) { return Certificate::Parse(BuildCert(recipe)); }

TEST(CertificateParse, IssuedLeafFields) {
  auto cert = ParseFixture("pki/leaf-valid.pem");
  ASSERT_TRUE(cert);
  const crypto::Name subject = {
      {"2.5.4.6", "IN", 19},
      {"2.5.4.10", "Tavro Test Org", 12},
      {"2.5.4.11", "Testing", 12},
      {"2.5.4.3", "Test Signer Valid", 12},
  };
  ASSERT_EQ(cert->Subject().size(), subject.size());
  for (std::size_t i = 0; i < subject.size(); ++i) {
    EXPECT_EQ(cert->Subject()[i].oid, subject[i].oid);
    EXPECT_EQ(cert->Subject()[i].value, subject[i].value);
    EXPECT_EQ(cert->Subject()[i].tag, subject[i].tag);
  }
  ASSERT_EQ(cert->Issuer().size(), 4u);
  EXPECT_EQ(cert->Issuer()[3].value, "Tavro Test Sub CA");
  EXPECT_TRUE(cert->HasSerial());
  EXPECT_EQ(cert->SerialMagnitude(), (base::Bytes{0x20, 0x01}));
  EXPECT_FALSE(cert->SerialNegative());
  EXPECT_EQ(cert->NotBefore(), At(2024y / 1 / 1));
  EXPECT_EQ(cert->NotAfter(), At(2034y / 1 / 1));
  EXPECT_EQ(cert->KeyUsage(), crypto::kKeyUsageDigitalSignature | crypto::kKeyUsageNonRepudiation);
  EXPECT_FALSE(cert->IsCA());
  ASSERT_EQ(cert->PublicKeyKind(), crypto::KeyKind::kRSA);
  ASSERT_NE(cert->Rsa(), nullptr);
  EXPECT_EQ(cert->Rsa()->Bits(), 2048u);
  EXPECT_NE(cert->Rsa()->modulus.front(), 0);
  EXPECT_EQ(cert->Rsa()->exponent, (base::Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(cert->Der(), testsupport::FixtureDer("pki/leaf-valid.pem"));
}

TEST(CertificateParse, CaAndKeyKinds) {
  auto root = ParseFixture("pki/root-ca.pem");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->IsCA());
  EXPECT_EQ(root->KeyUsage(), crypto::kKeyUsageCertSign | (1u << 6));  // keyCertSign, cRLSign
  EXPECT_EQ(root->NotAfter(), At(2049y / 12 / 31, 23, 59, 59));

  auto ec = ParseFixture("pki/ec-selfsigned.pem");
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec->PublicKeyKind(), crypto::KeyKind::kEC);
  EXPECT_EQ(ec->Rsa(), nullptr);

  CertRecipe ed25519;
  ed25519.spki = testsupport::DerSeq({testsupport::DerSeq({testsupport::DerOid("1.3.101.112")}),
                                      testsupport::DerTlv(0x03, base::Bytes(33, 0x00))});
  auto other = ParseRecipe(ed25519);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ((*other)->PublicKeyKind(), crypto::KeyKind::kOther);
  EXPECT_EQ((*other)->Rsa(), nullptr);
}

TEST(CertificateParse, SerialNumbers) {
  struct Case {
    base::Bytes encoded;
    base::Bytes magnitude;
    bool negative;
  };
  const Case cases[] = {
      {{0x00}, {}, false},
      {{0x01}, {0x01}, false},
      {{0x00, 0xab}, {0xab}, false},
      {{0x7f, 0x00, 0x01}, {0x7f, 0x00, 0x01}, false},
      {{0xff}, {0x01}, true},
      {{0x80}, {0x80}, true},
      {{0xff, 0x7f}, {0x81}, true},
      {{0xfe, 0x00}, {0x02, 0x00}, true},
  };
  for (const Case& c : cases) {
    CertRecipe recipe;
    recipe.serial = c.encoded;
    auto cert = ParseRecipe(recipe);
    ASSERT_TRUE(cert) << base::HexLower(c.encoded) << ": " << cert.error().Message();
    EXPECT_EQ((*cert)->SerialMagnitude(), c.magnitude) << base::HexLower(c.encoded);
    EXPECT_EQ((*cert)->SerialNegative(), c.negative) << base::HexLower(c.encoded);
  }
  for (const base::Bytes& bad : {base::Bytes{}, base::Bytes{0x00, 0x01}, base::Bytes{0xff, 0x80}}) {
    CertRecipe recipe;
    recipe.serial = bad;
    EXPECT_FALSE(ParseRecipe(recipe)) << base::HexLower(bad);
  }
}

TEST(CertificateParse, ValidityForms) {
  constexpr std::uint8_t kUTC = 0x17, kGen = 0x18;
  struct Case {
    std::uint8_t tag;
    std::string text;
    base::Seconds want;
  };
  const Case cases[] = {
      {kUTC, "240101000000Z", At(2024y / 1 / 1)},
      {kUTC, "2402291230Z", At(2024y / 2 / 29, 12, 30)},  // no seconds
      {kUTC, "491231235959Z", At(2049y / 12 / 31, 23, 59, 59)},
      {kUTC, "500101000000Z", At(1950y / 1 / 1)},
      {kUTC, "240101000000+0530", At(2023y / 12 / 31, 18, 30)},
      {kUTC, "231231230000-0100", At(2024y / 1 / 1)},
      {kGen, "20240101000000Z", At(2024y / 1 / 1)},
      {kGen, "20240101000059.999Z", At(2024y / 1 / 1, 0, 0, 59)},
      {kGen, "20240101000000.250+0100", At(2023y / 12 / 31, 23)},
      {kGen, "20501231235959Z", At(2050y / 12 / 31, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    CertRecipe recipe;
    recipe.not_before_tag = c.tag;
    recipe.not_before = c.text;
    recipe.not_after_tag = c.tag;
    recipe.not_after = c.text;
    auto cert = ParseRecipe(recipe);
    ASSERT_TRUE(cert) << c.text << ": " << cert.error().Message();
    EXPECT_EQ((*cert)->NotBefore(), c.want) << c.text;
    EXPECT_EQ((*cert)->NotAfter(), c.want) << c.text;
  }

  const std::pair<std::uint8_t, std::string> bad[] = {
      {kUTC, "240101000000"},     {kUTC, "241301000000Z"},  {kUTC, "240230000000Z"},   {kUTC, "240101240000Z"},
      {kUTC, "240101000060Z"},    {kUTC, "2401010000Z0"},   {kUTC, "240101000000+2400"}, {kUTC, "20240101000000Z"},
      {kGen, "202401010000Z"},    {kGen, "20240101000000.Z"}, {kGen, "2024010100000aZ"}, {0x04, "240101000000Z"},
  };
  for (const auto& [tag, text] : bad) {
    CertRecipe recipe;
    recipe.not_before_tag = tag;
    recipe.not_before = text;
    auto cert = ParseRecipe(recipe);
    EXPECT_FALSE(cert) << text;
    if (!cert) { EXPECT_TRUE(cert.error().Message().starts_with("x509: ")) << cert.error().Message(); }
  }
}

TEST(CertificateParse, KeyUsageAndBasicConstraints) {
  struct Case {
    const char* name;
    std::optional<base::Bytes> key_usage;  // BIT STRING contents
    std::uint16_t want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 0},
      {"nonRepudiation only", base::Bytes{0x06, 0x40}, crypto::kKeyUsageNonRepudiation},
      {"both", base::Bytes{0x06, 0xc0}, crypto::kKeyUsageDigitalSignature | crypto::kKeyUsageNonRepudiation},
      {"digitalSignature only", base::Bytes{0x07, 0x80}, crypto::kKeyUsageDigitalSignature},
      {"decipherOnly in second byte", base::Bytes{0x07, 0x00, 0x80}, 1u << 8},
      {"empty", base::Bytes{0x00}, 0},
  };
  for (const Case& c : cases) {
    CertRecipe recipe;
    recipe.key_usage = c.key_usage;
    auto cert = ParseRecipe(recipe);
    ASSERT_TRUE(cert) << c.name << ": " << cert.error().Message();
    EXPECT_EQ((*cert)->KeyUsage(), c.want) << c.name;
  }
  CertRecipe nonzero_padding;
  nonzero_padding.key_usage = base::Bytes{0x06, 0x41};
  EXPECT_FALSE(ParseRecipe(nonzero_padding));

  for (std::optional<bool> ca : {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
    CertRecipe recipe;
    recipe.basic_constraints_ca = ca;
    auto cert = ParseRecipe(recipe);
    ASSERT_TRUE(cert) << cert.error().Message();
    EXPECT_EQ((*cert)->IsCA(), ca.value_or(false));
  }
}

TEST(CertificateParse, AttributeStringTypes) {
  struct Case {
    std::uint8_t tag;
    std::string raw;
    std::optional<std::string> want;  // nullopt: the certificate is refused
  };
  const Case cases[] = {
      {0x0c, "Zo\xc3\xab", "Zo\xc3\xab"},
      {0x0c, "bad \xff", std::nullopt},
      {0x13, "A-Z a.z (0/9) +,:=?'", "A-Z a.z (0/9) +,:=?'"},
      {0x13, "*.example & co", "*.example & co"},
      {0x13, "a@b", std::nullopt},
      {0x13, "caf\xc3\xa9", std::nullopt},
      {0x16, "a@b.example", "a@b.example"},
      {0x16, "\x80", std::nullopt},
      {0x12, "12 34", "12 34"},
      {0x12, "12a", std::nullopt},
      {0x1e, std::string("\x00" "A\x00\xe9\x20\xac", 6), "A\xc3\xa9\xe2\x82\xac"},
      {0x1e, std::string("\x00" "A\x00", 3), std::nullopt},
      {0x14, "caf\xe9", "caf\xe9"},  // T61String: bytes as they stand
      {0x1c, std::string("\x00\x00\x00" "A", 4), std::nullopt},  // UniversalString
      {0x02, "\x01", std::nullopt},
  };
  for (const Case& c : cases) {
    CertRecipe recipe;
    recipe.subject = {{"2.5.4.10", 0x13, "Org"}, {"2.5.4.3", c.tag, c.raw}};
    auto cert = ParseRecipe(recipe);
    const std::string label = base::HexLower(c.raw);
    if (!c.want) {
      EXPECT_FALSE(cert) << "tag " << int{c.tag} << " " << label;
      continue;
    }
    ASSERT_TRUE(cert) << label << ": " << cert.error().Message();
    ASSERT_EQ((*cert)->Subject().size(), 2u);
    EXPECT_EQ((*cert)->Subject()[1].value, *c.want) << label;
    EXPECT_EQ((*cert)->Subject()[1].tag, c.tag) << label;
    EXPECT_EQ((*cert)->Subject()[1].oid, "2.5.4.3");
  }
}

TEST(CertificateParse, StructuralGarbageIsRefused) {
  const base::Bytes good = BuildCert({});
  ASSERT_TRUE(Certificate::Parse(good));

  base::Bytes truncated(good.begin(), good.end() - 1);
  base::Bytes trailing = good;
  trailing.push_back(0x00);
  base::Bytes indefinite = good;
  indefinite[1] = 0x80;
  CertRecipe dup;
  dup.key_usage = base::Bytes{0x07, 0x80};
  dup.extra_extensions = {testsupport::DerSeq(
      {testsupport::DerOid("2.5.29.15"), testsupport::DerTlv(0x04, testsupport::DerTlv(0x03, {0x07, 0x80}))})};
  CertRecipe bad_rsa;  // RSA algorithm, but the key bits are not an RSAPublicKey
  bad_rsa.spki = testsupport::DerSeq(
      {testsupport::DerSeq({testsupport::DerOid("1.2.840.113549.1.1.1"), testsupport::DerTlv(0x05, {})}),
       testsupport::DerTlv(0x03, {0x00, 0x01, 0x02})});

  const std::pair<const char*, base::Bytes> cases[] = {
      {"empty", {}},
      {"not a sequence", {0x04, 0x00}},
      {"truncated", truncated},
      {"trailing byte", trailing},
      {"indefinite length", indefinite},
      {"duplicate extension", BuildCert(dup)},
      {"malformed RSA key", BuildCert(bad_rsa)},
  };
  for (const auto& [name, der] : cases) {
    auto cert = Certificate::Parse(der);
    ASSERT_FALSE(cert) << name;
    EXPECT_TRUE(cert.error().Message().starts_with("x509: ")) << name << ": " << cert.error().Message();
  }
}

TEST(RsaPublicKey, BitsIgnoresLeadingZeroBytes) {
  EXPECT_EQ((crypto::RsaPublicKey{{0x00, 0x01, 0x00}, {0x03}}).Bits(), 9u);
  EXPECT_EQ((crypto::RsaPublicKey{{0x80, 0x00}, {0x03}}).Bits(), 16u);
  EXPECT_EQ((crypto::RsaPublicKey{{}, {0x03}}).Bits(), 0u);
}

}  // namespace
