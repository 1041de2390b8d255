// The %q quoting and the escaping of control characters in log lines: any text in, and out
// comes one line; quoted text is also valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = base::Quote(text), escaped = base::EscapeControls(text);
  const std::string line = base::Sprintf("context=%q origin=%s", text, escaped);
  for (const std::string* out : {&quoted, &escaped, &line}) {
    if (out->find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  if (!base::ValidUTF8(quoted)) __builtin_trap();
  return 0;
}
