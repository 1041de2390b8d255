#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/embedded.h"
#include "crypto/crypto.h"
#include "support/test_files.h"

extern const base::EmbeddedFiles kRootFiles, kIntermediateFiles;

namespace {

using namespace std::chrono;

base::Instant Day(year_month_day d) { return base::Instant{sys_days{d}}; }

void AddFixture(crypto::CertPool& pool, std::string_view path) {
  ASSERT_TRUE(pool.AppendCertsFromPEM(testsupport::TestFile(path))) << path;
}

crypto::CertPtr Leaf(std::string_view path) {
  crypto::CertPool one;
  one.AppendCertsFromPEM(testsupport::TestFile(path));
  EXPECT_EQ(one.Size(), 1u) << path;
  return one.Size() == 1 ? one.Certs()[0] : nullptr;
}

// root -> CA -> sub-CA -> leaves, as in India's PKI.
class TestPki : public ::testing::Test {
 protected:
  void SetUp() override {
    AddFixture(roots_, "pki/root-ca.pem");
    AddFixture(intermediates_, "pki/ca.pem");
    AddFixture(intermediates_, "pki/sub-ca.pem");
    AddFixture(ca_only_, "pki/ca.pem");
  }
  crypto::CertPool roots_, intermediates_, ca_only_, empty_;
};

TEST_F(TestPki, VerifyChain) {
  struct Case {
    const char* name;
    const char* leaf;
    base::Instant now;
    const crypto::CertPool* roots;
    const crypto::CertPool* intermediates;
    bool want;
  };
  const base::Instant mid2025 = Day(2025y / 6 / 1);
  const Case cases[] = {
      {"valid", "pki/leaf-valid.pem", mid2025, &roots_, &intermediates_, true},
      {"issued by the CA directly", "pki/leaf-direct.pem", mid2025, &roots_, &intermediates_, true},
      {"any extended key usage", "pki/leaf-eku-email.pem", mid2025, &roots_, &intermediates_, true},
      {"a root by itself", "pki/root-ca.pem", mid2025, &roots_, nullptr, true},
      {"expired", "pki/leaf-expired.pem", mid2025, &roots_, &intermediates_, false},
      {"expired, judged in its own time", "pki/leaf-expired.pem", Day(2020y / 6 / 1), &roots_, &intermediates_, true},
      {"not yet valid", "pki/leaf-not-yet-valid.pem", mid2025, &roots_, &intermediates_, false},
      {"not yet valid, judged later", "pki/leaf-not-yet-valid.pem", Day(2041y / 1 / 1), &roots_, &intermediates_, true},
      {"valid leaf before its start", "pki/leaf-valid.pem", Day(2023y / 12 / 31), &roots_, &intermediates_, false},
      {"issuer name right, key wrong", "pki/leaf-wrong-issuer.pem", mid2025, &roots_, &intermediates_, false},
      {"sub-CA missing", "pki/leaf-valid.pem", mid2025, &roots_, &ca_only_, false},
      {"no intermediates", "pki/leaf-valid.pem", mid2025, &roots_, nullptr, false},
      {"roots pool empty", "pki/leaf-valid.pem", mid2025, &empty_, &intermediates_, false},
      {"intermediate as the only root", "pki/leaf-valid.pem", mid2025, &ca_only_, &intermediates_, false},
      {"self-signed, not in the roots", "pki/ec-selfsigned.pem", mid2025, &roots_, &intermediates_, false},
      // The end of validity is its last second, included, as the description's inDate has it.
      {"at its end second", "pki/leaf-valid.pem", Day(2034y / 1 / 1), &roots_, &intermediates_, true},
      {"a millisecond after its end", "pki/leaf-valid.pem", Day(2034y / 1 / 1) + 1ms, &roots_, &intermediates_, false},
      {"a second after its end", "pki/leaf-valid.pem", Day(2034y / 1 / 1) + 1s, &roots_, &intermediates_, false},
      // Dates outside a nanosecond clock's years (1678 to 2262).
      {"ends 9999-12-31 23:59:59", "pki/leaf-until-9999.pem", mid2025, &roots_, &intermediates_, true},
      {"starts in 2611", "pki/leaf-from-2611.pem", mid2025, &roots_, &intermediates_, false},
      {"starts in 1650", "pki/leaf-from-1650.pem", mid2025, &roots_, &intermediates_, true},
  };
  for (const Case& c : cases) {
    auto leaf = Leaf(c.leaf);
    ASSERT_TRUE(leaf) << c.name;
    EXPECT_EQ(crypto::VerifyChain(*leaf, c.now, *c.roots, c.intermediates), c.want) << c.name;
  }
}

TEST_F(TestPki, CertificateWithoutBackendNeverVerifies) {
  auto leaf = Leaf("pki/leaf-valid.pem");
  ASSERT_TRUE(leaf);
  crypto::Certificate::Fields f;
  f.der = leaf->Der();
  const crypto::Certificate bare(std::move(f), nullptr);
  EXPECT_FALSE(crypto::VerifyChain(bare, Day(2025y / 6 / 1), roots_, &intermediates_));
}

// The backends build their stores late (OpenSSL at the first verification): a certificate
// added after a verification still counts, as a root and as an intermediate.
TEST_F(TestPki, CertificateAddedAfterAVerificationCounts) {
  auto leaf = Leaf("pki/leaf-valid.pem");
  ASSERT_TRUE(leaf);
  crypto::CertPool roots, intermediates;
  AddFixture(intermediates, "pki/ca.pem");
  EXPECT_FALSE(crypto::VerifyChain(*leaf, Day(2025y / 6 / 1), roots, &intermediates));
  AddFixture(roots, "pki/root-ca.pem");
  EXPECT_FALSE(crypto::VerifyChain(*leaf, Day(2025y / 6 / 1), roots, &intermediates)) << "the sub-CA is missing";
  AddFixture(intermediates, "pki/sub-ca.pem");
  EXPECT_TRUE(crypto::VerifyChain(*leaf, Day(2025y / 6 / 1), roots, &intermediates));
}

TEST_F(TestPki, ConcurrentVerificationsOnSharedPools) {
  auto good = Leaf("pki/leaf-valid.pem");
  auto bad = Leaf("pki/leaf-wrong-issuer.pem");
  ASSERT_TRUE(good && bad);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!crypto::VerifyChain(*good, Day(2025y / 6 / 1), roots_, &intermediates_)) ++wrong;
        if (crypto::VerifyChain(*bad, Day(2025y / 6 / 1), roots_, &intermediates_)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The India PKI set carried inside the program: every intermediate chains to CCA India 2022.
TEST(IndiaPki, EveryIntermediateVerifiesToTheRoot) {
  const base::FileTree root_tree(kRootFiles), intermediate_tree(kIntermediateFiles);
  crypto::CertPool roots, intermediates;
  for (const auto& f : root_tree.files()) ASSERT_TRUE(roots.AppendCertsFromPEM(f.data)) << f.path;
  ASSERT_EQ(roots.Size(), 1u);
  EXPECT_EQ(roots.Certs()[0]->Subject().back().value, "CCA India 2022");
  std::vector<std::pair<std::string, crypto::CertPtr>> certs;
  for (const auto& f : intermediate_tree.files()) {
    crypto::CertPool one;
    ASSERT_TRUE(one.AppendCertsFromPEM(f.data)) << f.path;
    certs.emplace_back(f.path, one.Certs()[0]);
    intermediates.Add(one.Certs()[0]);
  }
  ASSERT_GE(certs.size(), 10u);
  bool saw_ncode_subca = false;
  for (const auto& [path, cert] : certs) {
    saw_ncode_subca |= path.ends_with("ncode-dsc-subca-2022.pem");
    EXPECT_TRUE(cert->IsCA()) << path;
    EXPECT_TRUE(crypto::VerifyChain(*cert, Day(2025y / 6 / 1), roots, &intermediates)) << path;
    EXPECT_FALSE(crypto::VerifyChain(*cert, Day(2033y / 1 / 1), roots, &intermediates)) << path << " after expiry";
  }
  EXPECT_TRUE(saw_ncode_subca);
}

}  // namespace
