// Our own certificate reader, with the description made from what it read and the texts of
// its names.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "certmeta/certinfo.h"
#include "crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cert = crypto::Certificate::Parse(std::span(data, size));
  if (!cert) return 0;
  const base::Instant now = std::chrono::sys_days(std::chrono::year(2025) / 6 / 1);
  const certmeta::CertInfo info = certmeta::Describe(**cert, true, now, nullptr, nullptr);
  base::JsonWriter json;
  json.BeginObject();
  certmeta::WriteMembers(json, info);
  json.EndObject();
  (void)certmeta::NameText((*cert)->Issuer());
  (void)certmeta::SerialText(**cert);
  return 0;
}
