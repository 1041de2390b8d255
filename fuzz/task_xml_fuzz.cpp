// The logon task's definition as the task tool prints it: byte-order detection, UTF-16
// decoding, the command and the disabled marker, and the path comparison that follows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "autostart/paths.h"
#include "autostart/task_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string command = autostart::commandFromTaskXML(bytes);
  (void)autostart::taskDisabled(bytes);
  (void)autostart::samePath(command, "C:\\Users\\a\\AppData\\Local\\Programs\\tavro DSC Signer\\tavro-sign.exe");
  (void)autostart::normalisePath(bytes);
  return 0;
}
