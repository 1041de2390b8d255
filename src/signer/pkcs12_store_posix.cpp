// The PKCS#12 file store over OpenSSL 3.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/format.h"
#include "certmeta/certinfo.h"
#include "sign/sign.h"
#include "signer/pkcs12_store.h"

namespace signer {
namespace {

// One deleter for every OpenSSL type this file owns: overload resolution on the pointer type picks
// the matching free call, so Owned<T> is usable only for these five types.
struct Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The reason of the oldest error in this thread's OpenSSL queue, which is then emptied.
std::string OpenSSLReason() {
  // ERR_get_error takes the oldest entry; clearing the rest keeps stale entries from being
  // reported as the reason for a later failure.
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
  // Wipes the text before the string releases its storage, so the password does not stay in freed
  // memory; copying is deleted so no unwiped copy exists.
  ~Password() { OPENSSL_cleanse(text_.data(), text_.size()); }
  const char* c_str() const { return text_.c_str(); }
  int size() const { return static_cast<int>(text_.size()); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// An empty password may stand for an absent one or an empty one; OpenSSL's parse tries both.
bool MacMatches(PKCS12* p12, const Password& password) {
  // Without a MAC there is nothing to test the password against here, so it passes and a wrong
  // password only shows once decryption is attempted.
  if (!PKCS12_mac_present(p12)) return true;
  if (PKCS12_verify_mac(p12, password.c_str(), password.size()) == 1) return true;
  // The retry with no password happens only for an empty text; a non-empty password that fails the
  // MAC is rejected at once.
  return password.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1;
}

// Round-trips OpenSSL's certificate to DER so the project's own parser builds the certificate;
// i2d_X509 allocates the buffer, which is copied and then freed.
base::Result<crypto::CertPtr> ToCertificate(X509* x) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  if (n <= 0) return base::Fail(OpenSSLReason());
  const base::Bytes bytes(der, der + n);
  OPENSSL_free(der);
  return crypto::Certificate::Parse(bytes);
}

class PKCS12Store final : public Store {
 public:
  struct Entry {
    crypto::CertPtr cert;
    std::string thumbprint;
    // True only for the first entry, the certificate PKCS12_parse paired with the key; all entries
    // share the single key_.
    bool hasKey;
  };

  PKCS12Store(std::vector<Entry> entries, Owned<EVP_PKEY> key)
      : entries_(std::move(entries)), key_(std::move(key)) {}

  base::Result<std::vector<Candidate>> Candidates() const override {
    std::vector<Candidate> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(Candidate{e.cert, e.hasKey});
    return out;
  }

  std::string Name() const override { return "pkcs12"; }

  base::Result<Signature> Sign(std::string_view thumbprint, std::span<const std::uint8_t> digest) const override {
    // The length is checked before the lookup, so a wrong length fails even for an unknown
    // thumbprint.
    if (digest.size() != 32) return base::Fail(ErrDigestLength);
    for (const Entry& e : entries_) {
      // The first entry with this thumbprint decides; the key's certificate is pushed first, so a
      // copy of it among the other certificates cannot shadow it.
      if (e.thumbprint != thumbprint) continue;
      if (!e.hasKey) {
        return base::Fail(base::Errorf(
            "acquire private key: %w", base::Error("the PKCS#12 file holds no private key for this certificate")));
      }
      auto signature = signRSA(digest);
      if (!signature) return base::Fail(std::move(signature.error()));
      return Signature{std::move(*signature), e.cert->Der()};
    }
    return base::Fail(ErrNoCertificate);
  }

 private:
  // RSASSA-PKCS1-v1_5 with SHA-1 as the hash over InnerSHA1(digest). A context of its own per
  // call: the key itself is only read, so calls may overlap.
  base::Result<base::Bytes> signRSA(std::span<const std::uint8_t> digest) const {
    // Only RSA keys sign here; any other key type fails before a context is built.
    if (EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_RSA) {
      return base::Fail("certificate's key is not an RSA key");
    }
    const auto inner = sign::InnerSHA1(digest);
    // A new context per call means concurrent Sign calls share no mutable OpenSSL state.
    const Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::size_t size = 0;
    // The first EVP_PKEY_sign with a null buffer only reports the largest possible signature size,
    // for example 256 bytes for a 2048-bit modulus.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &size, inner.data(), inner.size()) <= 0) {
      return base::Fail(base::Errorf("pkcs12 sign: %s", OpenSSLReason()));
    }
    base::Bytes out(size);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &size, inner.data(), inner.size()) <= 0) {
      return base::Fail(base::Errorf("pkcs12 sign: %s", OpenSSLReason()));
    }
    // The second call writes the actual length into size, which may be below the bound.
    out.resize(size);
    return out;
  }

  std::vector<Entry> entries_;
  Owned<EVP_PKEY> key_;
};

}  // namespace

base::Result<std::shared_ptr<Store>> OpenPKCS12Store(std::string_view path, std::string_view password) {
  const std::string name(path);
  std::ifstream in(name, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("read PKCS#12 file %q: %s", name, std::strerror(errno)));
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() reports a failure during the read itself, not merely reaching the end of the file.
  if (in.bad()) return base::Fail(base::Errorf("read PKCS#12 file %q: %s", name, std::strerror(errno)));

  // Clears errors left by earlier OpenSSL work on this thread, so the reasons read below belong to
  // this file.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const Owned<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!p12) {
    ERR_clear_error();
    return base::Fail(base::Errorf("PKCS#12 file %q is not a PKCS#12 file", name));
  }
  const Password pass(password);
  if (!MacMatches(p12.get(), pass)) {
    ERR_clear_error();
    return base::Fail(base::Errorf("PKCS#12 file %q: wrong password, or the file is damaged", name));
  }

  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawCA = nullptr;
  // PKCS12_parse yields one key and the certificate it paired with it; any other certificates come
  // back in rawCA.
  const int parsed = PKCS12_parse(p12.get(), pass.c_str(), &rawKey, &rawCert, &rawCA);
  // Ownership of all three outputs passes to the caller; wrapping them right away frees them on
  // every return below, failures included.
  Owned<EVP_PKEY> key(rawKey);
  const Owned<X509> cert(rawCert);
  const Owned<STACK_OF(X509)> ca(rawCA);
  if (parsed != 1) {
    return base::Fail(base::Errorf("PKCS#12 file %q could not be decrypted: %s", name, OpenSSLReason()));
  }
  if (!key) return base::Fail(base::Errorf("PKCS#12 file %q holds no private key", name));
  // A key without a certificate means PKCS12_parse found no certificate matching that key.
  if (!cert) {
    return base::Fail(base::Errorf("PKCS#12 file %q: its private key belongs to none of its certificates", name));
  }

  // The key's certificate first, then the others in the file's order.
  std::vector<PKCS12Store::Entry> entries;
  auto own = ToCertificate(cert.get());
  if (!own) return base::Fail(base::Errorf("PKCS#12 file %q: the key's certificate: %w", name, own.error()));
  entries.push_back({*own, certmeta::Thumbprint(**own), true});
  // ca is null when the file holds no other certificates, so it is tested before sk_X509_num.
  for (int i = 0; ca && i < sk_X509_num(ca.get()); ++i) {
    auto other = ToCertificate(sk_X509_value(ca.get(), i));
    if (!other) continue;  // a certificate that does not parse is passed over, as in the system store
    entries.push_back({*other, certmeta::Thumbprint(**other), false});
  }
  // Drops errors from skipped certificates so they cannot surface in a later, unrelated failure on
  // this thread.
  ERR_clear_error();
  return std::make_shared<PKCS12Store>(std::move(entries), std::move(key));
}

}  // namespace signer
