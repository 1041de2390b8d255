// Desktop autostart entries: the .desktop reader and the program word of its Exec= line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "autostart/xdg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const autostart::DesktopEntry entry = autostart::ParseDesktopEntry(text);
  (void)autostart::ExecProgram(entry.Exec);
  (void)autostart::ExecProgram(text);
  return 0;
}
