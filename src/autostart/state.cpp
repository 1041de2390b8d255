/*
 * Turns a State into text and JSON. Summary picks one line by checking, in order: switched off
 * (logon task or Startup apps), configured (repaired or not), unknown method, and otherwise not
 * configured. Report puts method and detail lines under the summary, and WriteJSON always writes
 * configured but writes the other members only when they are set.
 */
#include "autostart/state.h"

namespace autostart {

std::string State::Summary() const {
  // Disabled is tested before Configured, so an entry that exists but is switched off reports no.
  if (Disabled && Method == kMethodTask) return "Starts at sign-in: no \u2014 the logon task is switched off in Task Scheduler";
  if (Disabled) return "Starts at sign-in: no \u2014 switched off in Task Manager > Startup apps";
  if (Configured && Repaired) return "Starts at sign-in: yes (repaired just now)";
  if (Configured) return "Starts at sign-in: yes";
  if (Method == kMethodUnknown) return "Starts at sign-in: cannot tell on this platform";
  return "Starts at sign-in: NO \u2014 it will not come back after a restart";
}

std::string State::Report() const {
  std::string out = Summary() + "\n";
  if (!Method.empty() && Method != kMethodUnknown) out += "  method:  " + Method + "\n";
  if (!Detail.empty()) out += "  detail:  " + Detail + "\n";
  return out;
}

void WriteJSON(base::JsonWriter& w, const State& s) {
  w.BeginObject().Member("configured", s.Configured);
  if (!s.Method.empty()) w.Member("method", s.Method);
  if (s.Disabled) w.Member("disabled", true);
  if (s.Repaired) w.Member("repaired", true);
  if (!s.Detail.empty()) w.Member("detail", s.Detail);
  w.EndObject();
}

}  // namespace autostart
