// Distinguished-name text: grouping, order, escaping and unnamed attributes, over hand-made
// names and over the names of real certificates (parsed, so the string types are genuine).
#include <gtest/gtest.h>

#include "certmeta/certinfo.h"
#include "certmeta/trust.h"
#include "support/pem_cert.h"

namespace {

using crypto::Attribute;
using crypto::Name;

// ASN.1 universal tag numbers for UTF8String, PrintableString and T61String, the string types
// attached to attribute values here.
constexpr unsigned kUTF8 = 12, kPrintable = 19, kT61 = 20;

// One of the India PKI certificates carried inside the program.
crypto::CertPtr EmbeddedCert(std::string_view path) {
  // Only the intermediate set is searched; a path not found records a non-fatal failure and yields
  // null.
  for (const auto& f : certmeta::intermediateFiles().files()) {
    if (f.path == path) return testsupport::CertFromPEM(f.data);
  }
  ADD_FAILURE() << "not embedded: " << path;
  return nullptr;
}

// Builds one attribute from a dotted type and a value, tagged UTF8String unless another tag is
// given.
Attribute A(std::string oid, std::string value, unsigned tag = kUTF8) { return {std::move(oid), std::move(value), tag}; }

TEST(NameText, HandMadeNames) {
  struct Case {
    const char* what;
    Name name;
    std::string want;
  };
  const std::string longValue(130, 'x');
  std::string longHex;
  // longHex is two hex digits for each of the 130 bytes. That is past 127, so the DER length takes
  // the long form.
  for (std::size_t i = 0; i < longValue.size(); ++i) longHex += "78";
  // Named types print as LABEL=value, grouped by type in a fixed order and written in reverse.
  // Repeated OU values join with '+' in certificate order, while CN and SERIALNUMBER keep only
  // their last value. Types without a label follow, also reversed, as the dotted type, then '#'
  // and the hex of a DER string: PrintableString when every character is in its set, otherwise
  // UTF8String. Special characters take a backslash, a space only at either end and '#' only in
  // front.
  const Case cases[] = {
      {"empty name", {}, ""},
      {"named types regrouped and reversed",
       {A("2.5.4.3", "Leaf"), A("2.5.4.6", "IN"), A("2.5.4.10", "Org"), A("2.5.4.8", "KA"), A("2.5.4.7", "Blr"),
        A("2.5.4.9", "MG Road"), A("2.5.4.17", "560001"), A("2.5.4.11", "Unit"), A("2.5.4.5", "S1")},
       "SERIALNUMBER=S1,CN=Leaf,OU=Unit,O=Org,POSTALCODE=560001,STREET=MG Road,L=Blr,ST=KA,C=IN"},
      {"two OU in one group, certificate order kept",
       {A("2.5.4.11", "first"), A("2.5.4.6", "IN"), A("2.5.4.11", "second")}, "OU=first+OU=second,C=IN"},
      {"CN and SERIALNUMBER keep only the last value",
       {A("2.5.4.3", "old"), A("2.5.4.5", "1"), A("2.5.4.3", "new"), A("2.5.4.5", "2")}, "SERIALNUMBER=2,CN=new"},
      {"a last CN that is empty gives no group, an empty O does",
       {A("2.5.4.3", "old"), A("2.5.4.3", ""), A("2.5.4.10", "")}, "O="},
      {"escapes anywhere", {A("2.5.4.10", R"(a,b+c"d\e<f>g;h)")}, R"(O=a\,b\+c\"d\\e\<f\>g\;h)"},
      {"space escaped only at either end, # only first",
       {A("2.5.4.3", " a b #c "), A("2.5.4.11", "#x#"), A("2.5.4.11", " ")}, R"(CN=\ a b #c\ ,OU=\#x#+OU=\ )"},
      {"other characters untouched", {A("2.5.4.3", "Ünïcödé =/'()?!*&\n")}, "CN=Ünïcödé =/'()?!*&\n"},
      {"unnamed printable value", {A("2.5.4.65", "Alias, One (x)'=?:/.-+")},
       "2.5.4.65=#1316416c6961732c204f6e6520287829273d3f3a2f2e2d2b"},
      {"unnamed value outside the printable set becomes UTF8String",
       {A("2.5.4.65", "a*b"), A("2.5.4.65", "naïve"), A("2.5.4.65", "x@y")},
       "2.5.4.65=#0c03784079,2.5.4.65=#0c066e61c3af7665,2.5.4.65=#0c03612a62"},
      {"unnamed empty value", {A("2.5.4.65", "", kPrintable)}, "2.5.4.65=#1300"},
      {"unnamed long value takes the long length form", {A("1.2.3.4", longValue)}, "1.2.3.4=#138182" + longHex},
      {"unnamed types stand after the named ones, reversed",
       {A("2.5.4.65", "p1"), A("2.5.4.3", "Leaf"), A("2.5.4.12", "Dr"), A("2.5.4.6", "IN")},
       "CN=Leaf,C=IN,2.5.4.12=#13024472,2.5.4.65=#13027031"},
      {"T61String that is not UTF-8: escaped text under the dotted label",
       {A("2.5.4.65", "Ren\xe9\x65, #1", kT61), A("2.5.4.65", "ascii", kT61)},
       "2.5.4.65=#13056173636969,2.5.4.65=Ren\uFFFD\x65\\, #1"},
      {"named T61String that is not UTF-8", {A("2.5.4.7", "M\xfcnchen", kT61)}, "L=M\uFFFDnchen"},
  };
  // A T61String that is not valid UTF-8 breaks the hex rule: it prints as escaped text with U+FFFD
  // for each bad byte. A valid T61 value is re-encoded in hex with the PrintableString tag.
  for (const Case& c : cases) EXPECT_EQ(certmeta::NameText(c.name), c.want) << c.what;
}

TEST(NameText, ParsedCertificates) {
  struct Case {
    const char* file;
    std::string subject, issuer;
  };
  const Case cases[] = {
      {"describe/names.pem",
       "CN=Ünïcödé Name,OU=First+OU=Second,O=A\\+B \\\"Q\\\" \\<x\\> \\;y\\\\z\\,,L=\\ Spaced City\\ +L=M\uFFFDnchen,"
       "ST=\\#Hash State,C=IN,2.5.4.12=#13024472,2.5.4.65=Ren\uFFFD\x65,2.5.4.65=#0c066e61c3af7665,"
       "2.5.4.65=#130a416c6961732c204f6e65",
       "CN=Names Issuer,C=IN"},
      // The licensed CAs' certificates carry houseIdentifier (2.5.4.51), which has no label.
      {"cca/intermediate/care4sign-ca-2022.pem",
       "CN=Care4Sign CA 2022,OU=Certifying Authority,O=Care4Sign Safetec Limited,POSTALCODE=560064,"
       "STREET=Vinayaka Layout\\,Ananthapura Gate\\,Yelahanka New Town\\, Bengaluru,ST=Karnataka,C=IN,"
       "2.5.4.51=#132e4f6666696365204e6f2e312c31737420466c6f6f722c204e6f2e34342d34352d34362c434e5220436f6d706c6578",
       "CN=CCA India 2022,O=India PKI,C=IN"},
      {"cca/intermediate/xtratrust-subca-2022.pem",
       "CN=XtraTrust Sub CA 2022,OU=Certifying Authority,O=XtraTrust DigiSign Private Limited,POSTALCODE=462011,"
       "STREET=Zone-1\\, M.P. Nagar\\, Bhopal,ST=Madhya Pradesh,C=IN,2.5.4.51=#13045a2d3234",
       "CN=XtraTrust CA 2022,OU=Certifying Authority,O=XtraTrust DigiSign Private Limited,POSTALCODE=462011,"
       "STREET=Zone-1\\, M.P. Nagar\\, Bhopal,ST=Madhya Pradesh,C=IN,2.5.4.51=#13045a2d3234"},
  };
  for (const Case& c : cases) {
    // Paths under cca/ come from the certificates embedded in the program, others from the test
    // fixture files.
    const crypto::CertPtr cert = std::string_view(c.file).starts_with("cca/") ? EmbeddedCert(c.file)
                                                                              : testsupport::FixtureCert(c.file);
    ASSERT_NE(cert, nullptr) << c.file;
    // The whole name text is compared, so any change in grouping, order or escaping shows up here.
    EXPECT_EQ(certmeta::NameText(cert->Subject()), c.subject) << c.file;
    EXPECT_EQ(certmeta::NameText(cert->Issuer()), c.issuer) << c.file;
  }
}

}  // namespace
