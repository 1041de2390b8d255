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

void prepareStandardStreams() {}

}  // namespace app
