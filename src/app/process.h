// What the entry point takes from the process: the command line as UTF-8 texts, the
// environment, and standard streams that pass bytes through unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// A variable of the environment; empty when unset.
using Getenv = std::function<std::string(std::string_view name)>;

// The program path first, then the arguments.
std::vector<std::string> commandLine(int argc, char** argv);
Getenv systemEnv();
// Takes a variable that holds a secret out of the process's environment, its text wiped in
// place, so that child processes and /proc/<pid>/environ no longer show it.
void forgetSecretVariable(std::string_view name);
// Line ends are written as they are (no "\r\n" translation); a closed output pipe is a
// write error, not the end of the process.
void prepareStandardStreams();

}  // namespace app
