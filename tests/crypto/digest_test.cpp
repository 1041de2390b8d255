#include <gtest/gtest.h>

#include "base/format.h"
#include "crypto/crypto.h"
#include "support/cert_builder.h"
#include "support/test_files.h"

namespace {

TEST(Digest, KnownVectors) {
  struct Case {
    std::string input;
    const char* sha1;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba",
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::HexLower(crypto::Sha1(base::AsBytes(c.input)).value()), c.sha1) << c.input.size();
    EXPECT_EQ(base::HexLower(crypto::Sha256(base::AsBytes(c.input)).value()), c.sha256) << c.input.size();
  }
}

// Signatures made by the fixture script over the text "tavro test message".
class VerifyPKCS1v15SHA1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    hash_ = crypto::Sha1(base::AsBytes("tavro test message")).value();
    auto leaf = crypto::Certificate::Parse(testsupport::FixtureDer("pki/leaf-valid.pem"));
    auto small = crypto::Certificate::Parse(testsupport::FixtureDer("pki/rsa1024-selfsigned.pem"));
    ASSERT_TRUE(leaf && small);
    key2048_ = *(*leaf)->Rsa();
    key1024_ = *(*small)->Rsa();
    sig2048_ = *base::Base64DecodePadded(testsupport::TestFile("pki/leaf-valid-sha1.sig.b64"));
    sig1024_ = *base::Base64DecodePadded(testsupport::TestFile("pki/rsa1024-sha1.sig.b64"));
  }
  std::array<std::uint8_t, 20> hash_{};
  crypto::RsaPublicKey key2048_, key1024_;
  base::Bytes sig2048_, sig1024_;
};

TEST_F(VerifyPKCS1v15SHA1Test, GoodSignatures) {
  ASSERT_EQ(sig2048_.size(), 256u);
  EXPECT_TRUE(crypto::VerifyPKCS1v15SHA1(key2048_, hash_, sig2048_));
  EXPECT_EQ(key1024_.Bits(), 1024u);
  EXPECT_TRUE(crypto::VerifyPKCS1v15SHA1(key1024_, hash_, sig1024_));
}

TEST_F(VerifyPKCS1v15SHA1Test, Refusals) {
  base::Bytes changed_sig = sig2048_;
  changed_sig[100] ^= 0x01;
  auto changed_hash = hash_;
  changed_hash[0] ^= 0x80;
  base::Bytes short_sig(sig2048_.begin() + 1, sig2048_.end());
  base::Bytes long_sig = sig2048_;
  long_sig.insert(long_sig.begin(), 0x00);
  const base::Bytes short_hash(hash_.begin(), hash_.end() - 1);
  crypto::RsaPublicKey other_exponent = key2048_;
  other_exponent.exponent = {0x03};

  struct Case {
    const char* name;
    const crypto::RsaPublicKey& key;
    std::span<const std::uint8_t> hash, sig;
  };
  const Case cases[] = {
      {"changed signature byte", key2048_, hash_, changed_sig},
      {"changed hash", key2048_, changed_hash, sig2048_},
      {"signature one byte short", key2048_, hash_, short_sig},
      {"signature with a leading zero byte", key2048_, hash_, long_sig},
      {"hash of 19 bytes", key2048_, short_hash, sig2048_},
      {"other exponent", other_exponent, hash_, sig2048_},
      {"signature of another key", key1024_, hash_, sig2048_},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(crypto::VerifyPKCS1v15SHA1(c.key, c.hash, c.sig)) << c.name;
  }
}

TEST_F(VerifyPKCS1v15SHA1Test, ModuliUnder1024BitsAreRefused) {
  // With exponent 1 the encoded message is its own signature, so only the size rule
  // stops these keys.
  for (std::size_t bytes : {64u, 128u}) {
    base::Bytes em(bytes, 0xff);
    em[0] = 0x00;
    em[1] = 0x01;
    const base::Bytes digest_info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    const std::size_t t = digest_info.size() + hash_.size();
    em[bytes - t - 1] = 0x00;
    std::copy(digest_info.begin(), digest_info.end(), em.end() - static_cast<std::ptrdiff_t>(t));
    std::copy(hash_.begin(), hash_.end(), em.end() - static_cast<std::ptrdiff_t>(hash_.size()));
    base::Bytes modulus(bytes, 0xff);
    modulus[0] = 0x7f;  // 511 or 1023 bits
    auto st = crypto::VerifyPKCS1v15SHA1(crypto::RsaPublicKey{modulus, {0x01}}, hash_, em);
    ASSERT_FALSE(st) << bytes;
    EXPECT_NE(st.error().Message().find("1024"), std::string::npos) << st.error().Message();
  }
}

}  // namespace
