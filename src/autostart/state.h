// The autostart state: whether Windows will start this copy again at the next sign-in,
// with its one-line summary, its multi-line report and its JSON form.
#pragma once

#include <string>

#include "base/json_writer.h"

namespace autostart {

using Method = std::string;  // "task", "run-key", "machine-run-key", "xdg-autostart", "unknown" or empty
inline constexpr const char* kMethodTask = "task";
inline constexpr const char* kMethodRunKey = "run-key";
// The machine's Run value, which a per-machine install (the MSI) writes for every user.
inline constexpr const char* kMethodMachineRunKey = "machine-run-key";
inline constexpr const char* kMethodXdgAutostart = "xdg-autostart";  // a desktop autostart entry (Linux)
inline constexpr const char* kMethodUnknown = "unknown";

struct State {
  bool Configured = false;
  ::autostart::Method Method;
  bool Disabled = false;
  bool Repaired = false;
  std::string Detail;

  std::string Summary() const;
  std::string Report() const;

  friend bool operator==(const State&, const State&) = default;
};

// Writes the state as a JSON object (members written only when they carry something).
void WriteJSON(base::JsonWriter& w, const State& state);

}  // namespace autostart
