#include <csignal>
#include <cstdlib>

#include "app/process.h"

namespace app {

std::vector<std::string> commandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

Getenv systemEnv() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v != nullptr ? v : "");
  };
}

void prepareStandardStreams() {
  // A reader that has gone away (`tavro-sign | head -1`, a launcher that quit) must not end
  // the agent at its next console or log line: writes to a closed pipe then fail with EPIPE,
  // which the console and log writers ignore, and sockets are written without the signal.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace app
