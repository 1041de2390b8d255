// Loading the embedded CCA India set: the pin, the error texts, and reading PEM trees.
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/format.h"
#include "certmeta/trust.h"
#include "support/test_files.h"

namespace {

using base::FileTree;

std::string EmbeddedRootPEM() {
  for (const auto& f : certmeta::rootFiles().files()) {
    if (f.path == "cca/root/cca-india-2022.pem") return f.data;
  }
  ADD_FAILURE() << "embedded root missing";
  return {};
}

base::Bytes DerOf(std::string_view pem) {
  auto block = crypto::DecodePEM(pem);
  if (!block) {
    ADD_FAILURE() << "no PEM block";
    return {};
  }
  return block->first.bytes;
}

std::string ToPEM(std::string_view type, const base::Bytes& der) {
  const std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

FileTree Tree(std::vector<FileTree::File> files) { return FileTree(std::move(files)); }

const std::string kKeyBlock = "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n";

TEST(Trust, ShippedSetLoads) {
  auto trust = certmeta::CCATrust();
  ASSERT_TRUE(trust) << trust.error().Message();
  ASSERT_TRUE(trust->Roots && trust->Intermediates);
  EXPECT_EQ(trust->Roots->Size(), 1u);
  // Whatever the intermediate folder holds is loaded; ten files ship today.
  EXPECT_EQ(trust->Intermediates->Size(), certmeta::intermediateFiles().files().size());
  EXPECT_GE(trust->Intermediates->Size(), 10u);
}

// The pin and the embedded root are two copies of one fact.
TEST(Trust, PinMatchesTheEmbeddedRoot) {
  const base::Bytes der = DerOf(EmbeddedRootPEM());
  const std::string fingerprint = base::HexLower(crypto::Sha256(der).value());
  ASSERT_EQ(certmeta::pinnedRoots().size(), 1u);
  const auto it = certmeta::pinnedRoots().find(fingerprint);
  ASSERT_NE(it, certmeta::pinnedRoots().end()) << "embedded root fingerprint " << fingerprint << " is not the pin";
  EXPECT_EQ(it->second, "CCA India 2022");
}

TEST(Trust, LoadFailures) {
  const std::string root = EmbeddedRootPEM();
  base::Bytes changed = DerOf(root);
  changed.back() ^= 0x01;  // inside the signature: still parses, other fingerprint
  const std::string changedFingerprint = base::HexLower(crypto::Sha256(changed).value());
  const FileTree goodRoots({{"cca-india-2022.pem", root}});
  const FileTree noIntermediates;

  struct Case {
    const char* what;
    FileTree roots, intermediates;
    std::string want;
  };
  const Case cases[] = {
      {"root changed by one byte", Tree({{"cca-india-2022.pem", ToPEM("CERTIFICATE", changed)}}), noIntermediates,
       "embedded root \"CCA India 2022\" is not pinned (sha256 " + changedFingerprint + ")"},
      {"private key beside the root", Tree({{"cca-india-2022.pem", root + kKeyBlock}}), noIntermediates,
       "embedded roots: cca-india-2022.pem: unexpected PEM block \"PRIVATE KEY\""},
      {"no certificate in the root tree", Tree({{"readme.txt", "no blocks here\n"}}), noIntermediates,
       "embedded roots: none found"},
      {"empty root tree", FileTree(), noIntermediates, "embedded roots: none found"},
      {"private key among the intermediates", goodRoots,
       Tree({{"a.pem", root}, {"sub/b.pem", "text before\n" + kKeyBlock}}),
       "embedded intermediates: sub/b.pem: unexpected PEM block \"PRIVATE KEY\""},
  };
  for (const Case& c : cases) {
    auto trust = certmeta::loadTrust(c.roots, c.intermediates, certmeta::pinnedRoots());
    ASSERT_FALSE(trust) << c.what;
    EXPECT_EQ(trust.error().Message(), c.want) << c.what;
  }
}

TEST(Trust, UnparsableBlockKeepsTheParserErrorAsCause) {
  const FileTree roots({{"bad.pem", ToPEM("CERTIFICATE", {0x30, 0x03, 0x02, 0x01, 0x01})}});
  auto trust = certmeta::loadTrust(roots, FileTree(), certmeta::pinnedRoots());
  ASSERT_FALSE(trust);
  EXPECT_TRUE(trust.error().Message().starts_with("embedded roots: bad.pem: ")) << trust.error().Message();
  const base::Error* inner = trust.error().Cause();
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(inner->Cause(), nullptr);  // the parser's own error, still reachable
  EXPECT_EQ(trust.error().Message(), "embedded roots: bad.pem: " + inner->Cause()->Message());
}

TEST(Trust, EmptyIntermediateTreeIsAccepted) {
  auto trust = certmeta::loadTrust(Tree({{"r.pem", EmbeddedRootPEM()}}), FileTree(), certmeta::pinnedRoots());
  ASSERT_TRUE(trust) << trust.error().Message();
  EXPECT_EQ(trust->Roots->Size(), 1u);
  EXPECT_EQ(trust->Intermediates->Size(), 0u);
}

TEST(ReadPEMCerts, EveryBlockInPathOrder) {
  const std::string root = EmbeddedRootPEM();
  const std::string leaf = testsupport::TestFile("describe/leaf.pem");
  const std::string names = testsupport::TestFile("describe/names.pem");
  // "a/z.pem" lies inside directory "a", which a walk meets before "a.pem".
  const FileTree tree({{"b.pem", names}, {"a.pem", "junk\n" + leaf + "between\n" + root}, {"a/z.pem", root}});
  auto certs = certmeta::readPEMCerts(tree);
  ASSERT_TRUE(certs) << certs.error().Message();
  ASSERT_EQ(certs->size(), 4u);
  EXPECT_EQ((*certs)[0]->Der(), DerOf(root));
  EXPECT_EQ((*certs)[1]->Der(), DerOf(leaf));
  EXPECT_EQ((*certs)[2]->Der(), DerOf(root));
  EXPECT_EQ((*certs)[3]->Der(), DerOf(names));
}

}  // namespace
