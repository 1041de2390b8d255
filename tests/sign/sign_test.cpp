/*
 * Checks the SHA-1 helpers and VerifyICEGATE against fixed data. InnerSHA1 of 32 zero bytes must
 * give a known hash, and DigestInfoSHA1 must be a fixed prefix followed by that same hash.
 * VerifyICEGATE, given the RSA key from the leaf certificate fixture, accepts only the fixture
 * signature over the fixture digest. It refuses a changed signature or digest bit, another key's
 * signature, and a shortened or empty signature.
 */
#include "sign/sign.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/format.h"
#include "support/test_files.h"

namespace {

TEST(DigestInfoSHA1, IsThePrefixThenTheInnerHash) {
  const std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(base::HexLower(sign::InnerSHA1(zeros).value()), "de8a847bff8c343d69b853a215e6ee775ef2ef96");
  EXPECT_EQ(base::HexLower(sign::DigestInfoSHA1(zeros).value()),
            "3021300906052b0e03021a05000414"
            "de8a847bff8c343d69b853a215e6ee775ef2ef96");
}

// Signatures made with the openssl tool (make-p12.sh) over the fixture digest.
TEST(VerifyICEGATE, AcceptsOnlyTheSignatureOfThatKeyOverThatDigest) {
  auto cert = crypto::Certificate::Parse(base::AsBytes(testsupport::TestFile("p12/leaf.der")));
  ASSERT_TRUE(cert) << cert.error().Message();
  const crypto::RsaPublicKey& key = *(*cert)->Rsa();
  const std::string digestText = testsupport::TestFile("p12/digest.bin");
  const base::Bytes digest(digestText.begin(), digestText.end());
  const std::string good = testsupport::TestFile("p12/leaf.sig");

  base::Bytes flipped(good.begin(), good.end());
  // One flipped bit in the signature's 101st byte.
  flipped[100] ^= 0x01;
  base::Bytes otherDigest = digest;
  // One flipped bit in the digest's first byte, so the good signature no longer matches.
  otherDigest[0] ^= 0x80;
  const std::string other = testsupport::TestFile("p12/other.sig");

  struct Case {
    const char* name;
    base::Bytes digest;
    base::Bytes signature;
    bool ok;
  };
  const Case cases[] = {
      {"good", digest, base::Bytes(good.begin(), good.end()), true},
      {"changed byte", digest, flipped, false},
      {"other digest", otherDigest, base::Bytes(good.begin(), good.end()), false},
      {"other key", digest, base::Bytes(other.begin(), other.end()), false},
      {"cut short", digest, base::Bytes(good.begin(), good.end() - 1), false},
      {"empty", digest, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign::VerifyICEGATE(key, c.digest, c.signature).has_value(), c.ok) << c.name;
  }
}

}  // namespace
