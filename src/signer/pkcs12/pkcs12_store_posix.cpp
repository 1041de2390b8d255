// The PKCS#12 file store over OpenSSL 3: every certificate and key bag of the file is read
// (PKCS12_parse gives only one key), and each certificate gets the key whose public half
// matches its own. Certificates are read by our own reader from the bags' bytes, never
// decoded by OpenSSL, so a name OpenSSL refuses does not hide a certificate or its key.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "certmeta/certinfo.h"
#include "crypto/der.h"
#include "crypto/openssl/owned.h"
#include "sign/sign.h"
#include "signer/pkcs12/pkcs12_store.h"

namespace signer {
namespace {

using crypto::openssl::Owned;

void FreeSafes(STACK_OF(PKCS7) * p) { sk_PKCS7_pop_free(p, PKCS7_free); }
void FreeBags(STACK_OF(PKCS12_SAFEBAG) * p) { sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free); }

// The reason of the oldest error in this thread's OpenSSL queue, which is then emptied.
std::string OpenSSLReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : base::Sprintf("OpenSSL error 0x%x", code);
}

// The password as OpenSSL wants it, wiped from memory when done.
class Password {
 public:
  explicit Password(std::string_view text) : text_(text) {}
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password() { OPENSSL_cleanse(text_.data(), text_.size()); }
  const char* c_str() const { return text_.c_str(); }
  int size() const { return static_cast<int>(text_.size()); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// An empty password may stand for an absent one or an empty one; OpenSSL's parse tries both.
bool MacMatches(PKCS12* p12, const Password& password) {
  if (!PKCS12_mac_present(p12)) return true;
  if (PKCS12_verify_mac(p12, password.c_str(), password.size()) == 1) return true;
  return password.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1;
}

// The certificate DER inside an X.509 certificate bag, read from the bag's own encoding
// (SafeBag: bagId, [0] CertBag; CertBag: certId, [0] OCTET STRING), or nothing.
std::optional<base::Bytes> CertBagBytes(const PKCS12_SAFEBAG* bag) {
  unsigned char* raw = nullptr;
  const int n = i2d_PKCS12_SAFEBAG(bag, &raw);
  if (n <= 0) return std::nullopt;
  const base::Bytes encoded(raw, raw + n);
  OPENSSL_free(raw);
  namespace der = crypto::der;
  // Steps into the body of the next element with tag, skipping first an element with skip (0: none).
  const auto into = [](std::span<const std::uint8_t> data, std::uint8_t skip,
                       std::uint8_t tag) -> std::optional<std::span<const std::uint8_t>> {
    der::Reader r(data);
    if (skip != 0 && !r.Expect(skip, "bag")) return std::nullopt;
    auto element = r.Expect(tag, "bag");
    if (!element) return std::nullopt;
    return element->body;
  };
  auto safeBag = into(encoded, 0, der::kSequence);
  auto certBag = safeBag ? into(*safeBag, der::kOid, der::ContextConstructed(0)) : std::nullopt;
  auto certBagSeq = certBag ? into(*certBag, 0, der::kSequence) : std::nullopt;
  auto certValue = certBagSeq ? into(*certBagSeq, der::kOid, der::ContextConstructed(0)) : std::nullopt;
  auto octets = certValue ? into(*certValue, 0, der::kOctetString) : std::nullopt;
  if (!octets) return std::nullopt;
  return base::Bytes(octets->begin(), octets->end());
}

// A big-endian number without its leading zero bytes.
std::span<const std::uint8_t> Significant(std::span<const std::uint8_t> number) {
  while (!number.empty() && number.front() == 0) number = number.subspan(1);
  return number;
}

// Whether key is the private half of the RSA public key our reader took from a certificate.
bool HoldsRsaKey(const EVP_PKEY* key, const crypto::RsaPublicKey& pub) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  const auto same = [key](const char* param, std::span<const std::uint8_t> want) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return false;
    const Owned<BIGNUM, BN_free> bn(raw);
    base::Bytes bytes(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), bytes.data());
    return std::ranges::equal(Significant(bytes), Significant(want));
  };
  return same(OSSL_PKEY_PARAM_RSA_N, pub.modulus) && same(OSSL_PKEY_PARAM_RSA_E, pub.exponent);
}

// Whether key belongs to cert: RSA keys (the only ones that sign here) by the key our reader
// extracted; others by OpenSSL's comparison, when OpenSSL decodes the certificate.
bool KeyBelongsTo(const EVP_PKEY* key, const crypto::Certificate& cert) {
  if (const crypto::RsaPublicKey* rsa = cert.Rsa()) return HoldsRsaKey(key, *rsa);
  const auto* p = cert.Der().data();
  const Owned<X509, X509_free> x(d2i_X509(nullptr, &p, static_cast<long>(cert.Der().size())));
  const EVP_PKEY* pub = x ? X509_get0_pubkey(x.get()) : nullptr;
  return pub != nullptr && EVP_PKEY_eq(pub, key) == 1;
}

using SharedKey = std::shared_ptr<EVP_PKEY>;

// What the file's bags hold, in the file's order.
struct Contents {
  std::vector<base::Bytes> certs;  // DER
  std::vector<SharedKey> keys;
};

// Collects the certificates and keys of a list of bags, entering nested safe-contents bags.
// Shrouded key bags are decrypted with the password; bags of other kinds (CRLs, secrets)
// are passed over. Fails only when a key cannot be decrypted or decoded.
base::Status CollectBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLen, Contents& out,
                         int depth = 0) {
  if (depth > 8) return base::Fail("safe contents nested too deeply");
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        if (auto der = CertBagBytes(bag)) out.certs.push_back(std::move(*der));
        break;
      }
      case NID_keyBag: {
        const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
        EVP_PKEY* key = p8 != nullptr ? EVP_PKCS82PKEY(p8) : nullptr;
        if (key == nullptr) return base::Fail(base::Errorf("key bag: %s", OpenSSLReason()));
        out.keys.emplace_back(key, EVP_PKEY_free);
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pass, passLen);
        if (p8 == nullptr) return base::Fail(base::Errorf("shrouded key bag: %s", OpenSSLReason()));
        EVP_PKEY* key = EVP_PKCS82PKEY(p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (key == nullptr) return base::Fail(base::Errorf("shrouded key bag: %s", OpenSSLReason()));
        out.keys.emplace_back(key, EVP_PKEY_free);
        break;
      }
      case NID_safeContentsBag: {
        if (auto s = CollectBags(PKCS12_SAFEBAG_get0_safes(bag), pass, passLen, out, depth + 1); !s) return s;
        break;
      }
      default:
        break;
    }
  }
  return {};
}

// Every certificate and key of the file: the authenticated safes are plain or
// password-encrypted lists of bags.
base::Result<Contents> ReadContents(PKCS12* p12, const char* pass, int passLen) {
  const Owned<STACK_OF(PKCS7), FreeSafes> safes(PKCS12_unpack_authsafes(p12));
  if (!safes) return base::Fail(base::Errorf("authenticated safes: %s", OpenSSLReason()));
  Contents out;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    Owned<STACK_OF(PKCS12_SAFEBAG), FreeBags> bags;
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(safe));
        break;
      case NID_pkcs7_encrypted:
        bags.reset(PKCS12_unpack_p7encdata(safe, pass, passLen));
        break;
      default:
        continue;  // enveloped (public-key) safes are not for password files
    }
    if (!bags) return base::Fail(base::Errorf("safe contents: %s", OpenSSLReason()));
    if (auto s = CollectBags(bags.get(), pass, passLen, out); !s) return base::Fail(std::move(s.error()));
  }
  return out;
}

class PKCS12Store final : public Store {
 public:
  struct Entry {
    crypto::CertPtr cert;
    std::string thumbprint;
    SharedKey key;  // absent when the file holds no key for this certificate
  };

  explicit PKCS12Store(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  base::Result<std::vector<Candidate>> Candidates() const override {
    std::vector<Candidate> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(Candidate{e.cert, e.key != nullptr});
    return out;
  }

  std::string Name() const override { return "pkcs12"; }

  base::Result<Signature> Sign(std::string_view thumbprint, std::span<const std::uint8_t> digest) const override {
    if (digest.size() != 32) return base::Fail(ErrDigestLength);
    for (const Entry& e : entries_) {
      if (e.thumbprint != thumbprint) continue;
      if (!e.key) {
        return base::Fail(base::Errorf(
            "acquire private key: %w", base::Error("the PKCS#12 file holds no private key for this certificate")));
      }
      auto signature = signRSA(e.key.get(), digest);
      if (!signature) return base::Fail(std::move(signature.error()));
      return Signature{std::move(*signature), e.cert->Der()};
    }
    return base::Fail(ErrNoCertificate);
  }

 private:
  // RSASSA-PKCS1-v1_5 with SHA-1 as the hash over InnerSHA1(digest). A context of its own per
  // call: the key itself is only read, so calls may overlap.
  static base::Result<base::Bytes> signRSA(EVP_PKEY* key, std::span<const std::uint8_t> digest) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
      return base::Fail("certificate's key is not an RSA key");
    }
    const auto inner = sign::InnerSHA1(digest);
    if (!inner) return base::Fail(inner.error());
    const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t size = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &size, inner->data(), inner->size()) <= 0) {
      return base::Fail(base::Errorf("pkcs12 sign: %s", OpenSSLReason()));
    }
    base::Bytes out(size);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &size, inner->data(), inner->size()) <= 0) {
      return base::Fail(base::Errorf("pkcs12 sign: %s", OpenSSLReason()));
    }
    out.resize(size);
    return out;
  }

  std::vector<Entry> entries_;
};

}  // namespace

base::Result<std::shared_ptr<Store>> OpenPKCS12Store(std::string_view path, std::string_view password) {
  const std::string name(path);
  const auto read = base::ReadFile(base::PathFromUTF8(name));
  if (!read) return base::Fail(base::Errorf("read PKCS#12 file %q: %w", name, read.error()));
  const std::string& data = *read;

  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const Owned<PKCS12, PKCS12_free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!p12) {
    ERR_clear_error();
    return base::Fail(base::Errorf("PKCS#12 file %q is not a PKCS#12 file", name));
  }
  const Password pass(password);
  if (!MacMatches(p12.get(), pass)) {
    ERR_clear_error();
    return base::Fail(base::Errorf("PKCS#12 file %q: wrong password, or the file is damaged", name));
  }

  // An empty password may have been applied as an empty text or as none at all.
  auto contents = ReadContents(p12.get(), pass.c_str(), pass.size());
  if (!contents && pass.empty()) contents = ReadContents(p12.get(), nullptr, 0);
  if (!contents) {
    return base::Fail(base::Errorf("PKCS#12 file %q could not be decrypted: %w", name, contents.error()));
  }
  if (contents->keys.empty()) return base::Fail(base::Errorf("PKCS#12 file %q holds no private key", name));

  // Every certificate in the file's order, each with the key whose public half is its own.
  std::vector<PKCS12Store::Entry> entries;
  bool anyKeyMatched = false;
  for (const base::Bytes& der : contents->certs) {
    auto cert = crypto::Certificate::Parse(der);
    if (!cert) continue;  // a certificate that does not parse is passed over, as in the system store
    SharedKey key;
    for (const SharedKey& k : contents->keys) {
      if (KeyBelongsTo(k.get(), **cert)) {
        key = k;
        break;
      }
    }
    anyKeyMatched = anyKeyMatched || key != nullptr;
    entries.push_back({*cert, certmeta::Thumbprint(**cert), std::move(key)});
  }
  ERR_clear_error();
  if (!anyKeyMatched) {
    return base::Fail(base::Errorf("PKCS#12 file %q: its private key belongs to none of its certificates", name));
  }
  return std::make_shared<PKCS12Store>(std::move(entries));
}

}  // namespace signer
