// POST /sign below the engine: the body, the digest decoding, the store's answer and the
// self-check of a signature. The fake store signs with bytes taken from the input, so that
// the self-check reads arbitrary certificates and signatures too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "httpapi/server.h"
#include "httpapi/sign.h"
#include "support/fake_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)httpapi::decodeDigest(text);

  // The input is the body; its second half also stands for the certificate the store returns.
  const base::Bytes tail(data + size / 2, data + size);
  auto store = std::make_shared<testsupport::FakeStore>();
  store->sign = [&tail](std::string_view, std::span<const std::uint8_t> digest) -> base::Result<signer::Signature> {
    return signer::Signature{base::Bytes(digest.begin(), digest.end()), tail};
  };
  httpapi::Config cfg;
  cfg.Store = store;
  cfg.AllowOrigin = [](std::string_view) { return true; };
  const httpapi::Server server = httpapi::Server::New(std::move(cfg));

  http::Request r;
  r.method = "POST";
  r.target = r.path = "/sign";
  r.headers = {{"Origin", "https://page.example"}, {"X-Tavro-Sign", "1"}, {"Content-Type", "application/json"}};
  r.body = std::string(text);
  http::Response w;
  httpapi::handleSign(server, r, w);
  if (w.status < 200 || w.status > 599 || w.body.empty()) __builtin_trap();
  return 0;
}
