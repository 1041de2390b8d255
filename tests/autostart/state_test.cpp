/*
 * Pins how an autostart State is shown: the one-line Summary, the Report that adds indented method
 * and detail lines, and the JSON form that WriteJSON writes. A second test fixes the Summary sizes
 * in bytes, which include the multi-byte dash.
 */
#include "autostart/state.h"

#include <gtest/gtest.h>

namespace {

using autostart::State;

// A fresh writer for each call, so each case's JSON stands alone.
std::string Json(const State& s) {
  base::JsonWriter w;
  autostart::WriteJSON(w, s);
  return w.Take();
}

TEST(State, SummaryReportAndJSON) {
  struct Case {
    State state;
    std::string summary, report, json;
  };
  // Fields in order: configured, method, disabled, repaired, detail. The Report adds "  method:"
  // and "  detail:" lines only when they are non-empty. The JSON leaves out false and empty fields
  // except configured. An unconfigured "unknown" method reads as "cannot tell".
  const Case cases[] = {
      {{true, "task", true, false, "the logon task exists but is disabled in Task Scheduler"},
       "Starts at sign-in: no \u2014 the logon task is switched off in Task Scheduler",
       "Starts at sign-in: no \u2014 the logon task is switched off in Task Scheduler\n  method:  task\n"
       "  detail:  the logon task exists but is disabled in Task Scheduler\n",
       R"({"configured":true,"method":"task","disabled":true,"detail":"the logon task exists but is disabled in Task Scheduler"})"},
      {{true, "run-key", true, true, ""},  // disabled wins over repaired
       "Starts at sign-in: no \u2014 switched off in Task Manager \u003e Startup apps",
       "Starts at sign-in: no \u2014 switched off in Task Manager > Startup apps\n  method:  run-key\n",
       R"({"configured":true,"method":"run-key","disabled":true,"repaired":true})"},
      {{true, "run-key", false, true, ""}, "Starts at sign-in: yes (repaired just now)",
       "Starts at sign-in: yes (repaired just now)\n  method:  run-key\n",
       R"({"configured":true,"method":"run-key","repaired":true})"},
      {{false, "", false, true, ""}, "Starts at sign-in: NO \u2014 it will not come back after a restart",
       "Starts at sign-in: NO \u2014 it will not come back after a restart\n", R"({"configured":false,"repaired":true})"},
      {{false, "unknown", false, false, "could not determine this program's own path"},
       "Starts at sign-in: cannot tell on this platform",
       "Starts at sign-in: cannot tell on this platform\n  detail:  could not determine this program's own path\n",
       R"({"configured":false,"method":"unknown","detail":"could not determine this program's own path"})"},
      {{}, "Starts at sign-in: NO \u2014 it will not come back after a restart",
       "Starts at sign-in: NO \u2014 it will not come back after a restart\n", R"({"configured":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.state.Summary(), c.summary);
    EXPECT_EQ(c.state.Report(), c.report);
    EXPECT_EQ(Json(c.state), c.json);
  }
}

// Sizes in bytes, with the em dash counting three in UTF-8: "Starts at sign-in: yes" is 22 bytes,
// and adding " (repaired just now)" gives 42. "Starts at sign-in: NO" (21) plus a space, the dash
// (3) and the 38-byte rest gives 63.
TEST(State, SummaryLengthsInBytes) {
  EXPECT_EQ((State{true, "task", true, false, ""}).Summary().size(), 74u);
  EXPECT_EQ((State{true, "run-key", true, false, ""}).Summary().size(), 69u);
  EXPECT_EQ((State{true, "run-key", false, true, ""}).Summary().size(), 42u);
  EXPECT_EQ((State{true, "run-key", false, false, ""}).Summary().size(), 22u);
  EXPECT_EQ((State{false, "unknown", false, false, ""}).Summary().size(), 47u);
  EXPECT_EQ(State{}.Summary().size(), 63u);
}

}  // namespace
