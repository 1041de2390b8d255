// The DER length writer, checked against the reader: each length reads back as written.
#include "crypto/der.h"

#include <gtest/gtest.h>

namespace {

TEST(DerLength, MinimalFormsReadBack) {
  struct Case {
    std::size_t n;
    base::Bytes want;
  };
  const Case cases[] = {
      {0, {0x00}},
      {0x7f, {0x7f}},
      {0x80, {0x81, 0x80}},
      {0xff, {0x81, 0xff}},
      {0x100, {0x82, 0x01, 0x00}},
      {0x10000, {0x83, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    base::Bytes element{crypto::der::kOctetString};
    crypto::der::AppendLength(element, c.n);
    EXPECT_EQ(base::Bytes(element.begin() + 1, element.end()), c.want) << c.n;
    element.resize(element.size() + c.n, 0x5a);
    crypto::der::Reader reader(element);
    const auto got = reader.Expect(crypto::der::kOctetString, "value");
    ASSERT_TRUE(got) << c.n << ": " << got.error().Message();
    EXPECT_EQ(got->body.size(), c.n);
    EXPECT_TRUE(reader.Empty());
  }
}

}  // namespace
