/*
 * Runs app::Run in-process with a program name, a function that returns an empty string for any
 * input, and temporary streams for standard output and error. It checks the exit status and both
 * texts for the modes that finish without serving, and the single log line autostartState writes
 * when repair is off.
 */
#include "app/run.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The text written to a temporary stream.
std::string contents(std::FILE* f) {
  // ftell gives the number of bytes written so far, because the position has only moved forward;
  // rewind then reads them from the start.
  std::string text(static_cast<std::size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  if (!text.empty() && std::fread(text.data(), 1, text.size(), f) != text.size()) return "<read error>";
  return text;
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), "tavro-sign");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = app::Run(args, [](std::string_view) { return std::string(); }, out, err);
  Outcome o{status, contents(out), contents(err)};
  std::fclose(out);
  std::fclose(err);
  return o;
}

// The modes that end before run mode: none of them may reach the configuration directory
// or the network, so they run here in-process.
TEST(Run, ShortModes) {
  // The report is computed here with repair off and no log function, so the expected text follows
  // this machine's actual sign-in state.
  const std::string report = app::autostartState(true, {}).Report();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errStart;
  };
  // -version beats -autostart-status in either order. An unknown flag gives status 2 and no output
  // even beside -version, and help gives status 0 with the usage on standard error.
  const Case cases[] = {
      {{"-version"}, 0, "tavro-sign 1.1.2\n", ""},
      {{"-autostart-status", "--version"}, 0, "tavro-sign 1.1.2\n", ""},  // version wins
      {{"-autostart-status"}, 0, report, ""},                              // verbatim, nothing added
      {{"-help"}, 0, "", "Usage of tavro-sign:\n"},
      {{"-version", "-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of tavro-sign:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_TRUE(o.err.starts_with(c.errStart)) << o.err;
    if (c.errStart.empty()) {
      EXPECT_EQ(o.err, "");
    }
  }
}

TEST(Run, AutostartStateWithRepairOffLogsTheSummary) {
  std::vector<std::string> lines;
  const base::Logf logf([&](std::string_view m) { lines.emplace_back(m); });
  const autostart::State checked = app::autostartState(true, logf);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "autostart: " + checked.Summary() + " (repair disabled by -no-autostart-repair)");
}

}  // namespace
