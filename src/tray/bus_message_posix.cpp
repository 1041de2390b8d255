/*
 * Holds the out-of-line helpers for the status icon's sd-bus handlers. They turn sd-bus codes and
 * replies into error values, send error replies to calls, and read or write arrays with a cap on
 * their length.
 */
#include "tray/bus_message_posix.h"

#include "base/system_error.h"

namespace tray {

// sd-bus returns failures as negated errno values, so -2 and 2 both give system error 2.
base::Error BusFailure(int code) { return base::SystemError(static_cast<std::uint32_t>(code < 0 ? -code : code)); }

base::Error ReplyError(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  // Prefers the human-readable text, falls back to the error name, then to a fixed text for a
  // reply with neither.
  if (e != nullptr && e->message != nullptr && e->message[0] != '\0') return base::Error(e->message);
  if (e != nullptr && e->name != nullptr) return base::Error(e->name);
  return base::Error("error reply");
}

int Refuse(sd_bus_message* m, const base::Error& why) {
  // why's text goes through "%s", so a % inside it is not read as a format directive.
  return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "%s", why.Message().c_str());
}

int RefuseTooMany(sd_bus_message* m) {
  return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_LIMITS_EXCEEDED, "more than %zu elements in an array",
                                    kMaxArrayElements);
}

int ReadStrings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  for (;;) {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, 's', &s);
    if (r < 0) return r;
    if (r == 0) break;
    // The read stops with 0 before the 1025th element is stored; the caller then refuses the call.
    if (out.size() == kMaxArrayElements) return 0;
    out.emplace_back(s);
  }
  r = sd_bus_message_exit_container(m);
  return r < 0 ? r : 1;
}

int ReadNumbers(sd_bus_message* m, std::vector<std::int32_t>& out) {
  const void* data = nullptr;
  std::size_t size = 0;
  const int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  // The count is the byte size divided by 4, so 4096 bytes (1024 numbers) pass and 4100 bytes are
  // refused.
  if (size / sizeof(std::int32_t) > kMaxArrayElements) return 0;
  const auto* numbers = static_cast<const std::int32_t*>(data);
  out.assign(numbers, numbers + size / sizeof(std::int32_t));
  return 1;
}

int AppendNumbers(sd_bus_message* m, std::span<const std::int32_t> numbers) {
  return sd_bus_message_append_array(m, 'i', numbers.data(), numbers.size_bytes());
}

}  // namespace tray
