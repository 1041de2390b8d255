// Windows side of hashing and RSA PKCS#1 v1.5 verification (bcrypt).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"
#include "crypto/backend.h"
#include "crypto/crypto.h"

namespace crypto {
namespace {

// Success and informational NTSTATUS values are non-negative; warnings and errors are negative and
// count as failure.
bool Ok(NTSTATUS s) { return s >= 0; }

// Algorithm providers, opened once and shared: provider handles may be used from any
// number of threads at once.
class Provider {
 public:
  // A failed open leaves the handle null. Callers test get() and report the failure themselves,
  // and since providers here are function statics, the failure then lasts for the process.
  explicit Provider(const wchar_t* algorithm) {
    if (!Ok(BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0))) handle_ = nullptr;
  }
  ~Provider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// Deleters for std::unique_ptr<void>, so each hash or key handle is destroyed on every later
// return path, errors included.
struct HashDestroy {
  void operator()(void* h) const { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(h)); }
};
struct KeyDestroy {
  void operator()(void* k) const { BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(k)); }
};

// N must be the algorithm's digest size (20 for SHA-1, 32 for SHA-256), since BCryptFinishHash
// gets exactly that length; each failure reads "name: step failed".
template <std::size_t N>
base::Result<std::array<std::uint8_t, N>> Digest(const Provider& provider, const char* name,
                                                 std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  const auto failed = [name](const char* step) { return base::Fail(base::Sprintf("%s: %s failed", name, step)); };
  BCRYPT_HASH_HANDLE raw = nullptr;
  if (provider.get() == nullptr || !Ok(BCryptCreateHash(provider.get(), &raw, nullptr, 0, nullptr, 0, 0))) {
    return failed("BCryptCreateHash");
  }
  std::unique_ptr<void, HashDestroy> hash(raw);
  // BCryptHashData takes at most a ULONG at a time.
  for (std::size_t pos = 0; pos < data.size();) {
    // Chunks of at most 2^30 bytes fit a ULONG, so 3 GiB is hashed in three calls. Empty input
    // skips the loop and still yields a digest.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - pos, 0x40000000));
    if (!Ok(BCryptHashData(raw, const_cast<PUCHAR>(data.data() + pos), n, 0))) return failed("BCryptHashData");
    pos += n;
  }
  if (!Ok(BCryptFinishHash(raw, out.data(), static_cast<ULONG>(out.size()), 0))) return failed("BCryptFinishHash");
  return out;
}

}  // namespace

base::Result<std::array<std::uint8_t, 20>> Sha1(std::span<const std::uint8_t> data) {
  // Opened on the first call (function-static initialisation is thread-safe) and shared by all
  // later calls.
  static const Provider provider(BCRYPT_SHA1_ALGORITHM);
  return Digest<20>(provider, "sha1", data);
}

base::Result<std::array<std::uint8_t, 32>> Sha256(std::span<const std::uint8_t> data) {
  static const Provider provider(BCRYPT_SHA256_ALGORITHM);
  return Digest<32>(provider, "sha256", data);
}

namespace backend {

base::Status VerifyRsaSha1(const RsaPublicKey& key, std::size_t bits, std::span<const std::uint8_t> sha1_hash,
                           std::span<const std::uint8_t> signature) {
  // 2048 bits give k = 256 bytes and 2049 give 257; only the last k bytes of the modulus go into
  // the blob.
  const std::size_t k = (bits + 7) / 8;
  const std::span<const std::uint8_t> modulus = std::span(key.modulus).last(k);
  // Leading zeros are stripped so cbPublicExp counts significant bytes: 00 01 00 01 is sent as 01
  // 00 01. An all-zero exponent is refused.
  std::span<const std::uint8_t> exponent = key.exponent;
  while (!exponent.empty() && exponent.front() == 0) exponent = exponent.subspan(1);
  if (exponent.empty()) return base::Fail("rsa: zero exponent");

  // BCRYPT_RSAPUBLIC_BLOB: the header, then the exponent and the modulus, big-endian.
  std::vector<std::uint8_t> blob(sizeof(BCRYPT_RSAKEY_BLOB) + exponent.size() + modulus.size());
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  header.BitLength = static_cast<ULONG>(bits);
  header.cbPublicExp = static_cast<ULONG>(exponent.size());
  header.cbModulus = static_cast<ULONG>(modulus.size());
  std::memcpy(blob.data(), &header, sizeof(header));
  std::copy(exponent.begin(), exponent.end(), blob.begin() + sizeof(header));
  std::copy(modulus.begin(), modulus.end(), blob.begin() + static_cast<std::ptrdiff_t>(sizeof(header) + exponent.size()));

  static const Provider rsa(BCRYPT_RSA_ALGORITHM);
  BCRYPT_KEY_HANDLE raw = nullptr;
  if (rsa.get() == nullptr ||
      !Ok(BCryptImportKeyPair(rsa.get(), nullptr, BCRYPT_RSAPUBLIC_BLOB, &raw, blob.data(),
                              static_cast<ULONG>(blob.size()), 0))) {
    return base::Fail("rsa: key import failed");
  }
  std::unique_ptr<void, KeyDestroy> handle(raw);
  // Naming SHA-1 makes bcrypt check the signature against a SHA-1 DigestInfo over the given hash.
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA1_ALGORITHM};
  const NTSTATUS st = BCryptVerifySignature(raw, &padding, const_cast<PUCHAR>(sha1_hash.data()), 20,
                                            const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()),
                                            BCRYPT_PAD_PKCS1);
  // A mismatching signature and any other failing status give the same error.
  if (!Ok(st)) return base::Fail("rsa: verification error");
  return {};
}

}  // namespace backend

}  // namespace crypto
