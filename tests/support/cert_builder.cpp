/*
 * Builds DER-encoded test certificates from a CertRecipe by nesting tag-length-value pieces:
 * DerTlv frames any body, DerSeq concatenates items inside a SEQUENCE, and DerOid encodes dotted
 * object identifiers. BuildCert puts the to-be-signed fields in order, adds the key usage, basic
 * constraints and any extra extensions, and appends a signature of zero bytes. When a recipe has
 * no public key, SpkiOf takes the key of a fixture read through FixtureDer.
 */
#include "support/cert_builder.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/der.h"
#include "support/test_files.h"

namespace testsupport {

// Bodies under 128 bytes take a one-byte short-form length. Longer ones use the long form: 0x80
// plus the count of length bytes, then the length in big-endian order. Example: a 300-byte body
// gives the tag, 0x82, 0x01, 0x2c.
base::Bytes DerTlv(std::uint8_t tag, const base::Bytes& body) {
  base::Bytes out{tag};
  const std::size_t n = body.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    base::Bytes len;
    // Bytes are prepended one at a time, so the most significant byte ends up first.
    for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Bytes DerSeq(const std::vector<base::Bytes>& items) {
  base::Bytes body;
  for (const auto& i : items) body.insert(body.end(), i.begin(), i.end());
  return DerTlv(0x30, body);
}

// The input must hold at least two arcs of decimal digits split by dots; nothing else is checked.
base::Bytes DerOid(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::uint64_t v = 0;
  for (char c : dotted) {
    if (c == '.') {
      arcs.push_back(v);
      v = 0;
    } else {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  arcs.push_back(v);
  base::Bytes body;
  auto put = [&](std::uint64_t arc) {
    base::Bytes tmp{static_cast<std::uint8_t>(arc & 0x7f)};
    // Base-128 encoding, with the high bit set on every byte except the last. Example: arc 300
    // becomes 0x82 0x2c.
    for (arc >>= 7; arc != 0; arc >>= 7) tmp.insert(tmp.begin(), static_cast<std::uint8_t>(0x80 | (arc & 0x7f)));
    body.insert(body.end(), tmp.begin(), tmp.end());
  };
  put(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return DerTlv(0x06, body);
}

namespace {

base::Bytes Name(const std::vector<DerAttr>& attrs) {
  std::vector<base::Bytes> rdns;
  for (const auto& a : attrs) {
    const base::Bytes value(a.value.begin(), a.value.end());
    base::Bytes atv = DerSeq({DerOid(a.oid), DerTlv(a.tag, value)});
    // Each attribute gets a SET of its own, so a Name with two attributes has two relative
    // distinguished names.
    rdns.push_back(DerTlv(0x31, atv));
  }
  return DerSeq(rdns);
}

base::Bytes Text(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

}  // namespace

base::Bytes BuildCert(const CertRecipe& recipe) {
  const base::Bytes sig_alg = DerSeq({DerOid("1.2.840.113549.1.1.11"), DerTlv(0x05, {})});
  std::vector<base::Bytes> exts;
  if (recipe.key_usage) {
    // The extension is marked critical (BOOLEAN TRUE). Its OCTET STRING wraps a BIT STRING whose
    // contents are the recipe bytes exactly as given.
    exts.push_back(DerSeq({DerOid("2.5.29.15"), DerTlv(0x01, {0xff}), DerTlv(0x04, DerTlv(0x03, *recipe.key_usage))}));
  }
  if (recipe.basic_constraints_ca) {
    // A false cA is left out of the SEQUENCE instead of being encoded, so a CA=false certificate
    // carries an empty SEQUENCE.
    const base::Bytes bc = *recipe.basic_constraints_ca ? DerSeq({DerTlv(0x01, {0xff})}) : DerSeq({});
    exts.push_back(DerSeq({DerOid("2.5.29.19"), DerTlv(0x01, {0xff}), DerTlv(0x04, bc)}));
  }
  exts.insert(exts.end(), recipe.extra_extensions.begin(), recipe.extra_extensions.end());

  std::vector<base::Bytes> tbs = {
      DerTlv(0xa0, DerTlv(0x02, {0x02})),
      DerTlv(0x02, recipe.serial),
      sig_alg,
      Name(recipe.issuer),
      DerSeq({DerTlv(recipe.not_before_tag, Text(recipe.not_before)), DerTlv(recipe.not_after_tag, Text(recipe.not_after))}),
      Name(recipe.subject),
      recipe.spki.empty() ? SpkiOf(FixtureDer("pki/leaf-valid.pem")) : recipe.spki,
  };
  // The [3] extensions wrapper is only added when there is at least one extension.
  if (!exts.empty()) tbs.push_back(DerTlv(0xa3, DerSeq(exts)));
  // The signature BIT STRING is one unused-bits byte of 0 followed by 256 zero bytes.
  return DerSeq({DerSeq(tbs), sig_alg, DerTlv(0x03, base::Bytes(257, 0x00))});
}

base::Bytes SpkiOf(const base::Bytes& cert_der) {
  // Certificate -> TBSCertificate -> [version], serial, sigalg, issuer, validity, subject, SPKI.
  crypto::der::Reader top(cert_der);
  auto cert = top.Next();
  if (!cert) return {};
  crypto::der::Reader c(cert->body);
  auto tbs = c.Next();
  if (!tbs) return {};
  crypto::der::Reader t(tbs->body);
  // The explicit [0] version is optional, so it is skipped only when it is present; the five
  // fields that follow come before the key.
  if (t.PeekTag() == 0xa0) (void)t.Next();
  for (int i = 0; i < 5; ++i) (void)t.Next();
  auto spki = t.Next();
  if (!spki) return {};
  // The whole TLV is returned, tag and length included, so it can be placed straight into a
  // recipe's spki. The result is empty when the structure ends early.
  return base::Bytes(spki->whole.begin(), spki->whole.end());
}

base::Bytes FixtureDer(std::string_view path) {
  auto block = crypto::DecodePEM(TestFile(path));
  // Only the first PEM block is looked at. When it is not a certificate, the test is failed and
  // empty bytes come back.
  if (!block || block->first.type != "CERTIFICATE") {
    ADD_FAILURE() << "no certificate in " << path;
    return {};
  }
  return block->first.bytes;
}

}  // namespace testsupport
