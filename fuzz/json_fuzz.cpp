// The lenient JSON reader of request bodies and the probe's reply, in both of its modes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kNames[] = {"digest", "thumbprint", "context", "ok", "host"};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool stream : {false, true}) {
    auto fields = base::DecodeTextFields(text, kNames, {.ignore_trailing_text = stream});
    if (fields && fields->size() != std::size(kNames)) __builtin_trap();
  }
  return 0;
}
