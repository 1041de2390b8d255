#include <csignal>
#include <cstdlib>
#include <cstring>

#include "app/process.h"
#include "signer/pinentry.h"

extern char** environ;

namespace app {

std::vector<std::string> commandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

Getenv systemEnv() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v != nullptr ? v : "");
  };
}

void forgetSecretVariable(std::string_view name) {
  const std::string key(name);
  // The initial environment lies in the block /proc/<pid>/environ shows: its text is wiped
  // there before the entry leaves the list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, key.c_str(), key.size()) == 0 && (*entry)[key.size()] == '=') {
      char* value = *entry + key.size() + 1;
      signer::Wipe(value, std::strlen(value));
    }
  }
  ::unsetenv(key.c_str());
}

void prepareStandardStreams() {
  // A reader that has gone away (`tavro-sign | head -1`, a launcher that quit) must not end
  // the agent at its next console or log line: writes to a closed pipe then fail with EPIPE,
  // which the console and log writers ignore, and sockets are written without the signal.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace app
