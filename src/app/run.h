// The program: parses the command line and runs version mode, report mode or the agent.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "app/process.h"
#include "autostart/state.h"
#include "base/log.h"

namespace app {

// args holds the program path first. Returns the exit status: 0 normal, 1 fatal, 2 bad
// command line. Console lines go to out; usage, fatal messages and (when the log file
// cannot be opened) log lines go to err.
int Run(std::span<const std::string> args, const Getenv& env, std::FILE* out, std::FILE* err);

// The autostart state of a start: only looked at (and logged) when repair is off,
// otherwise looked at and repaired where needed.
autostart::State autostartState(bool noRepair, const base::Logf& logf);

}  // namespace app
