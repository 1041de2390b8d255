// The cost of describing certificates: one leaf with a four-certificate chain (leaf, sub-CA,
// CA, root of the test PKI) against the bare OpenSSL verification of the same leaf with the
// same store, and the description of 100 certificates as one listing makes it.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "certmeta/certinfo.h"
#include "certmeta/trust.h"
#include "support/test_files.h"

namespace {

const base::Instant kNow = std::chrono::sys_days(std::chrono::year(2025) / 6 / 1);

std::string Fixture(std::string_view path) {
  for (const auto& f : testsupport::TestFiles().files()) {
    if (f.path == path) return f.data;
  }
  std::fprintf(stderr, "missing fixture %.*s\n", static_cast<int>(path.size()), path.data());
  std::abort();
}

crypto::CertPtr Parse(std::string_view pem) {
  auto block = crypto::DecodePEM(pem);
  if (!block) std::abort();
  auto cert = crypto::Certificate::Parse(block->first.bytes);
  if (!cert) std::abort();
  return *cert;
}

struct Chain {
  crypto::CertPtr leaf = Parse(Fixture("pki/leaf-valid.pem"));
  crypto::CertPool roots, intermediates;
  Chain() {
    roots.Add(Parse(Fixture("pki/root-ca.pem")));
    intermediates.Add(Parse(Fixture("pki/ca.pem")));
    intermediates.Add(Parse(Fixture("pki/sub-ca.pem")));
  }
};

void BM_DescribeLeafWithChain(benchmark::State& state) {
  const Chain chain;
  if (!certmeta::Describe(*chain.leaf, true, kNow, &chain.roots, &chain.intermediates).ChainVerified) {
    state.SkipWithError("the chain does not verify");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(certmeta::Describe(*chain.leaf, true, kNow, &chain.roots, &chain.intermediates));
  }
}
BENCHMARK(BM_DescribeLeafWithChain);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

std::unique_ptr<X509, X509Free> ReadX509(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The same verification with nothing of ours around it: a store and an untrusted stack built
// once, one X509_STORE_CTX per verification.
void BM_BareOpenSSLVerify(benchmark::State& state) {
  const auto leaf = ReadX509(Fixture("pki/leaf-valid.pem"));
  const auto root = ReadX509(Fixture("pki/root-ca.pem"));
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root.get());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  for (const char* path : {"pki/ca.pem", "pki/sub-ca.pem"}) sk_X509_push(untrusted.get(), ReadX509(Fixture(path)).release());
  const time_t when = std::chrono::system_clock::to_time_t(kNow);
  for (auto _ : state) {
    std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get());
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), when);
    if (X509_verify_cert(ctx.get()) != 1) {
      state.SkipWithError("the chain does not verify");
      return;
    }
  }
}
BENCHMARK(BM_BareOpenSSLVerify);

// One listing of 100 certificates against the trust the agent runs with: the embedded CCA
// set plus the test PKI's root, with the test PKI's CAs among the intermediates.
void BM_Describe100(benchmark::State& state) {
  auto trust = certmeta::CCATrust();
  if (!trust) {
    state.SkipWithError(trust.error().Message().c_str());
    return;
  }
  const Chain chain;
  trust->Roots->Add(chain.roots.Certs().front());
  for (const crypto::CertPtr& c : chain.intermediates.Certs()) trust->Intermediates->Add(c);
  const char* files[] = {"pki/leaf-valid.pem", "pki/leaf-direct.pem", "pki/leaf-expired.pem", "pki/leaf-wrong-issuer.pem"};
  std::vector<crypto::CertPtr> certs;
  for (int i = 0; i < 100; ++i) certs.push_back(Parse(Fixture(files[i % 4])));
  for (auto _ : state) {
    for (const crypto::CertPtr& c : certs) {
      benchmark::DoNotOptimize(certmeta::Describe(*c, true, kNow, trust->Roots.get(), trust->Intermediates.get()));
    }
  }
}
BENCHMARK(BM_Describe100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
