/*
 * Runs crypto::DecodePEM over a table of inputs and compares the found block's type, decoded bytes
 * and header flag, and the text left after the block. A second test walks consecutive blocks by
 * feeding each leftover back in. A last test loads mixed PEM text into a crypto::CertPool and
 * checks that only header-free CERTIFICATE blocks that parse are kept, each once, in the order
 * they first appear.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "support/test_files.h"

namespace {

using crypto::DecodePEM;

TEST(DecodePEM, BlockShapes) {
  // One input and its expected result; bytes, headers and rest are compared only when type is set.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> type;  // nullopt: no block found
    std::string bytes;
    bool headers;
    std::string rest;
  };
  // The rows show that a block whose body fails to decode, or whose END type differs, is passed
  // over and the search goes on. Trailing text on the END line, a BEGIN not at a line start, a
  // missing END or bad padding give no block at all.
  const Case cases[] = {
      {"plain", "-----BEGIN X-----\nZm9v\n-----END X-----\nafter", "X", "foo", false, "after"},
      {"CR LF line ends", "-----BEGIN X-----\r\nZm9v\r\nYmFy\r\n-----END X-----\r\nafter", "X", "foobar", false,
       "after"},
      {"text before is skipped", "junk\nmore junk\n-----BEGIN A B-----\nZm9v\n-----END A B-----\n", "A B", "foo",
       false, ""},
      {"headers end with a blank line",
       "-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES,00\n\nZm9v\n-----END K-----\n", "K", "foo", true, ""},
      {"blanks inside the body", "-----BEGIN X-----\n Zm\t9v \n-----END X-----", "X", "foo", false, ""},
      {"empty body", "-----BEGIN X-----\n-----END X-----\nz", "X", "", false, "z"},
      {"malformed block passed over",
       "-----BEGIN X-----\n!!!!\n-----END X-----\n-----BEGIN Y-----\nZm9v\n-----END Y-----\n", "Y", "foo", false, ""},
      {"END type differs",
       "-----BEGIN X-----\nZm9v\n-----END Z-----\n-----BEGIN Y-----\nYmFy\n-----END Y-----\n", "Y", "bar", false, ""},
      {"text after END on its line", "-----BEGIN X-----\nZm9v\n-----END X----- tail\n", std::nullopt, "", false, ""},
      {"BEGIN not at a line start", "x -----BEGIN X-----\nZm9v\n-----END X-----\n", std::nullopt, "", false, ""},
      {"no END", "-----BEGIN X-----\nZm9v\n", std::nullopt, "", false, ""},
      {"bad padding", "-----BEGIN X-----\nZm8\n-----END X-----\n", std::nullopt, "", false, ""},
      {"no block", "hello", std::nullopt, "", false, ""},
  };
  for (const Case& c : cases) {
    auto got = DecodePEM(c.text);
    // ASSERT_EQ leaves the whole test at the first row whose presence differs, so the dereferences
    // below never meet an empty optional.
    ASSERT_EQ(got.has_value(), c.type.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->first.type, *c.type) << c.name;
    EXPECT_EQ(base::AsText(got->first.bytes), c.bytes) << c.name;
    EXPECT_EQ(got->first.has_headers, c.headers) << c.name;
    // The remainder begins after the END line's line break, CR LF included.
    EXPECT_EQ(got->second, c.rest) << c.name;
  }
}

TEST(DecodePEM, WalksSuccessiveBlocks) {
  std::string_view text = "a\n-----BEGIN A-----\nYQ==\n-----END A-----\nb\n-----BEGIN B-----\nYg==\n-----END B-----\n";
  std::vector<std::string> types;
  while (auto block = DecodePEM(text)) {
    types.push_back(block->first.type);
    text = block->second;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"A", "B"}));
}

TEST(CertPool, AppendCertsFromPEMTakesOnlyPlainCertificates) {
  const std::string leaf = testsupport::TestFile("pki/leaf-valid.pem");
  const std::string root = testsupport::TestFile("pki/root-ca.pem");
  const std::string key = testsupport::TestFile("pki/leaf-valid-key.pem");
  const std::string with_headers = "-----BEGIN CERTIFICATE-----\nX-Note: 1\n\n" +
                                   leaf.substr(leaf.find('\n') + 1);
  const std::string not_a_cert = "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n";

  crypto::CertPool pool;
  // key has the wrong type, with_headers carries a header and not_a_cert does not parse, so
  // nothing is added and the call returns false.
  EXPECT_FALSE(pool.AppendCertsFromPEM(key + with_headers + not_a_cert));
  EXPECT_EQ(pool.Size(), 0u);
  EXPECT_TRUE(pool.AppendCertsFromPEM("intro\n" + key + leaf + not_a_cert + root + leaf));
  ASSERT_EQ(pool.Size(), 2u);  // the repeated leaf is held once
  EXPECT_EQ(pool.Certs()[0]->Subject().back().value, "Test Signer Valid");
  EXPECT_EQ(pool.Certs()[1]->Subject().back().value, "Tavro Test Root CA");
}

}  // namespace
