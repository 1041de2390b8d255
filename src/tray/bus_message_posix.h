// What the status icon's D-Bus objects share to read and answer calls through sd-bus:
// arrays read with a cap on their length, replies built and sent in one step, error
// replies, and the guard that keeps every exception inside an sd-bus callback. Every
// function here returns an sd-bus code (negative: a failure, which sd-bus turns into an
// error reply to the caller).
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tray {

// The most elements read from any array argument; a longer one is refused.
inline constexpr std::size_t kMaxArrayElements = 1024;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// The error of a negative sd-bus return code.
base::Error BusFailure(int code);
// The text of an error reply.
base::Error ReplyError(sd_bus_message* reply);

// Runs fn, the body of an sd-bus callback: an exception becomes a failure code.
template <class F>
int Guarded(sd_bus_error* error, F&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "internal error");
  }
}

// Answers the call m with an invalid-arguments error carrying why's text.
int Refuse(sd_bus_message* m, const base::Error& why);
// Answers the call m with a limits-exceeded error: an array held more than kMaxArrayElements.
int RefuseTooMany(sd_bus_message* m);

// Reads an array of texts (as) or of 32-bit numbers (ai): 1 read, 0 more than
// kMaxArrayElements elements, negative an sd-bus failure.
int ReadStrings(sd_bus_message* m, std::vector<std::string>& out);
int ReadNumbers(sd_bus_message* m, std::vector<std::int32_t>& out);

int AppendNumbers(sd_bus_message* m, std::span<const std::int32_t> numbers);

// Answers the call m with a reply that fill(reply) writes.
template <class F>
int ReplyWith(sd_bus_message* m, F&& fill) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  const MessagePtr reply(raw);
  r = fill(raw);
  if (r >= 0) r = sd_bus_send(nullptr, raw, nullptr);
  return r;
}

}  // namespace tray
