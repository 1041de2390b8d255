// The cost of a whole POST /sign with the PKCS#12 store (gate, body, digest, log line, the
// store's signature, the self-check, the JSON reply) against the bare RSA-2048 sign and
// verify of the same digest through OpenSSL. Requests per second and time per request.
// Run: build/linux-release/bin/sign_bench (a Release build with -DTAVRO_BENCH=ON).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/codec.h"
#include "base/format.h"
#include "httpapi/server.h"
#include "httpapi/sign.h"
#include "sign/sign.h"
#include "signer/pkcs12/pkcs12_store.h"
#include "support/test_files.h"

namespace {

// Password of the PKCS#12 fixture; both the store open and the bare PKCS12_parse need it.
constexpr const char* kPassword = "fixture-only";
// Sent as the request's thumbprint, so it must name the fixture's certificate: any other reply
// than 200 ends BM_HandleSign with that reply's body as the error.
constexpr const char* kThumbprint = "623140e00d3b19e881d99f4e40b20dd9eb20c40b";

// Linear search of the embedded test files; a missing one aborts, since no benchmark here can run
// without its fixture.
std::string Fixture(std::string_view path) {
  for (const auto& f : testsupport::TestFiles().files()) {
    if (f.path == path) return f.data;
  }
  std::fprintf(stderr, "missing fixture %.*s\n", static_cast<int>(path.size()), path.data());
  std::abort();
}

// The store is opened from a file, as the agent does: once, shared by the benchmark threads.
std::shared_ptr<signer::Store> OpenStoreOnce() {
  // The process id in the name keeps concurrent runs from writing the same temporary file.
  const auto path = std::filesystem::temp_directory_path() / ("tavro-sign-bench-" + std::to_string(::getpid()) + ".p12");
  std::ofstream(path, std::ios::binary) << Fixture("p12/leaf.p12");
  auto store = signer::OpenPKCS12Store(path.string(), kPassword);
  // Removed right after the open returns, whether it succeeded or not, so every later signature
  // goes only through the returned store object.
  std::filesystem::remove(path);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    std::abort();
  }
  return *store;
}

std::shared_ptr<signer::Store> SharedStore() {
  // A function-local static is initialised once even when the two-thread runs call it at the same
  // time, so all threads sign through one store.
  static const std::shared_ptr<signer::Store> store = OpenStoreOnce();
  return store;
}

void BM_HandleSign(benchmark::State& state) {
  // Kept for the process's lifetime so each run's log lines are still formatted and written, but
  // discarded.
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  httpapi::Config cfg;
  cfg.Store = SharedStore();
  cfg.AllowOrigin = [](std::string_view origin) { return origin == "https://tavro.example"; };
  cfg.Logf = base::StreamLog(devnull, true);
  // One server per run and thread, all sharing the store above.
  const httpapi::Server server = httpapi::Server::New(std::move(cfg));

  http::Request r;
  r.method = "POST";
  r.target = r.path = "/sign";
  r.headers = {{"Origin", "https://tavro.example"}, {"X-Tavro-Sign", "1"}, {"Content-Type", "application/json"}};
  // The digest travels as lowercase hex of the fixture's bytes, the form the handler decodes.
  r.body = base::Sprintf(R"({"digest":"%s","thumbprint":"%s","context":"invoice 2024-118"})",
                         base::HexLower(Fixture("p12/digest.bin")), kThumbprint);
  for (auto _ : state) {
    http::Response w;
    httpapi::handleSign(server, r, w);
    if (w.status != 200) {
      state.SkipWithError(w.body.c_str());
      break;
    }
    benchmark::DoNotOptimize(w.body.data());
  }
  // Turns iterations into the requests-per-second figure.
  state.SetItemsProcessed(state.iterations());
}

void BM_BareSignVerify(benchmark::State& state) {
  const std::string der = Fixture("p12/leaf.p12");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PKCS12 advances p past what it read; der must outlive the parse.
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (p12 == nullptr || PKCS12_parse(p12, kPassword, &key, &cert, nullptr) != 1) std::abort();
  const std::string digestText = Fixture("p12/digest.bin");
  // value() throws if the fixture digest is rejected, so a bad fixture stops the program here.
  const auto inner = sign::InnerSHA1(base::AsBytes(digestText)).value();

  for (auto _ : state) {
    // A fresh context per iteration puts its setup cost in the measured time, as a request would
    // pay it.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    unsigned char sig[512];
    std::size_t size = sizeof sig;
    // Padding and digest are set again after EVP_PKEY_verify_init for the verify operation; size,
    // set by the sign to the signature's length, bounds what the verify reads.
    const bool ok = EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) > 0 &&
                    EVP_PKEY_sign(ctx, sig, &size, inner.data(), inner.size()) > 0 && EVP_PKEY_verify_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) > 0 &&
                    EVP_PKEY_verify(ctx, sig, size, inner.data(), inner.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
      state.SkipWithError("bare sign or verify failed");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
  X509_free(cert);
  EVP_PKEY_free(key);
  PKCS12_free(p12);
}

// The handler's self-check alone (certificate parse, then verification), where most of the
// request's cost beyond the bare operations lies.
void BM_SelfCheck(benchmark::State& state) {
  // Precomputed certificate, digest and signature, so only the check itself is timed.
  const std::string cert = Fixture("p12/leaf.der");
  const std::string digest = Fixture("p12/digest.bin");
  const std::string signature = Fixture("p12/leaf.sig");
  for (auto _ : state) {
    if (!httpapi::verifySignature(base::AsBytes(cert), base::AsBytes(digest), base::AsBytes(signature))) {
      state.SkipWithError("self-check failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Real time, not CPU time, so the two-thread runs report wall-clock throughput.
BENCHMARK(BM_BareSignVerify)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SelfCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HandleSign)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Two threads on the same store show how concurrent requests contend against the bare cost.
BENCHMARK(BM_BareSignVerify)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(2);
BENCHMARK(BM_HandleSign)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(2);

}  // namespace

BENCHMARK_MAIN();
