// The PKCS#11 store against SoftHSM2 with 50 certificates on one token: a repeated listing
// beside a bare walk that reads each certificate's value and CKA_ID once, and a whole Sign on
// a token seen before (identity check, session, login, key search, sign, logout) beside the
// bare signature through the same module on a session that is already logged in, and beside
// the same login, key search, sign and logout done by hand.
// Run through bench/pkcs11.sh, which makes the token; without one this program says so.
#include <benchmark/benchmark.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "certmeta/certinfo.h"
#include "signer/pkcs11/pkcs11_store.h"

namespace {

constexpr const char* kPin = "123456";  // the bench token's test-only PIN
const std::string kDigest(32, '\x5a');

const char* Module() {
  const char* m = std::getenv("TAVRO_BENCH_PKCS11_MODULE");
  return m != nullptr ? m : "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";
}

std::shared_ptr<signer::Store> Store() {
  static const std::shared_ptr<signer::Store> store = [] {
    auto s = signer::OpenPKCS11Store({.modulePath = Module(),
                                      .logf = {},
                                      .prompt = [](const signer::PinRequest&, std::stop_token) -> base::Result<signer::SecretText> {
                                        signer::SecretText pin;
                                        for (const char* p = kPin; *p != '\0'; ++p) (void)pin.push_back(*p);
                                        return pin;
                                      }});
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      std::abort();
    }
    return *s;
  }();
  return store;
}

std::string FirstThumbprint() {
  auto c = Store()->Candidates();
  if (!c || c->empty()) return "";
  return certmeta::Thumbprint(*c->front().Certificate);
}

void BM_Candidates(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto c = Store()->Candidates();
    n = c ? c->size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["certificates"] = static_cast<double>(n);
}
BENCHMARK(BM_Candidates)->Unit(benchmark::kMillisecond);

void BM_StoreSign(benchmark::State& state) {
  const std::string tp = FirstThumbprint();
  const auto digest = std::span(reinterpret_cast<const std::uint8_t*>(kDigest.data()), kDigest.size());
  for (auto _ : state) {
    auto s = Store()->SignFor(tp, digest, "https://bench.example", {});
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
}
BENCHMARK(BM_StoreSign)->Unit(benchmark::kMillisecond);

// The same module loaded on its own: the bare signature, with and without the login around it.
struct Bare {
  CK_FUNCTION_LIST* fl = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;

  Bare() {
    fl = p11_kit_module_load(Module(), 0);
    if (fl == nullptr || p11_kit_module_initialize(fl) != CKR_OK) std::abort();
    CK_ULONG n = 1;
    CK_SLOT_ID slots[8];
    n = 8;
    if (fl->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) std::abort();
    slot = slots[0];
    fl->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    login();
    findKey();
  }
  void findKey() {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    fl->C_FindObjectsInit(session, &t, 1);
    CK_ULONG found = 0;
    fl->C_FindObjects(session, &key, 1, &found);
    fl->C_FindObjectsFinal(session);
    if (found == 0) std::abort();
  }
  void login() const {
    fl->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 6);
  }
  bool sign() const {
    CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
    unsigned char sig[512];
    CK_ULONG size = sizeof sig;
    return fl->C_SignInit(session, &m, key) == CKR_OK &&
           fl->C_Sign(session, reinterpret_cast<CK_BYTE*>(const_cast<char*>(kDigest.data())), 32, sig, &size) == CKR_OK;
  }
};

// Made at the first bare benchmark, after the store's: the module is the same library, and
// its login is shared by every session of the process.
Bare& SharedBare() {
  static Bare bare;
  return bare;
}

void BM_BareSign(benchmark::State& state) {
  const Bare& b = SharedBare();
  for (auto _ : state) {
    if (!b.sign()) state.SkipWithError("C_Sign failed");
  }
}
BENCHMARK(BM_BareSign)->Unit(benchmark::kMillisecond);

// Slots, a session, the X.509 certificate objects, and each one's value and CKA_ID in one
// read with room enough: the least a listing can do.
void BM_BareWalk(benchmark::State& state) {
  const Bare& b = SharedBare();
  std::size_t n = 0;
  for (auto _ : state) {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_SESSION_HANDLE s = 0;
    if (b.fl->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK ||
        b.fl->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
      state.SkipWithError("no session");
      break;
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
    CK_OBJECT_HANDLE objects[128];
    CK_ULONG found = 0;
    b.fl->C_FindObjectsInit(s, t, 2);
    b.fl->C_FindObjects(s, objects, 128, &found);
    b.fl->C_FindObjectsFinal(s);
    n = found;
    for (CK_ULONG i = 0; i < found; ++i) {
      unsigned char value[8192], id[256];
      CK_ATTRIBUTE read[] = {{CKA_VALUE, value, sizeof value}, {CKA_ID, id, sizeof id}};
      if (b.fl->C_GetAttributeValue(s, objects[i], read, 2) != CKR_OK) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(value);
    }
    b.fl->C_CloseSession(s);
  }
  state.counters["certificates"] = static_cast<double>(n);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

void BM_BareLoginSignLogout(benchmark::State& state) {
  Bare& b = SharedBare();
  b.fl->C_Logout(b.session);
  for (auto _ : state) {
    b.login();
    b.findKey();  // private objects' handles end with the login
    if (!b.sign()) state.SkipWithError("C_Sign failed");
    b.fl->C_Logout(b.session);
  }
  b.login();
  b.findKey();
}
BENCHMARK(BM_BareLoginSignLogout)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("SOFTHSM2_CONF") == nullptr) {
    std::printf("pkcs11_bench: no SoftHSM token given (SOFTHSM2_CONF); run bench/pkcs11.sh\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
