// The PIN dialog's replies: reply-line classification, percent-decoding of data lines into
// the secret buffer, and the escaping of texts (a page's origin among them) sent to it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "signer/pinentry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const signer::AssuanReply reply = signer::ParseAssuanReply(text);
  signer::SecretText pin;
  if (reply.kind == signer::AssuanReply::Kind::kData) (void)signer::AssuanDecodeInto(reply.rest, pin);
  (void)signer::AssuanDecodeInto(text, pin);
  (void)signer::IsCancelCode(reply.errCode);
  const std::size_t limit = size % 1000;
  if (signer::AssuanEscape(text, limit).size() > limit) __builtin_trap();  // the cut holds
  return 0;
}
