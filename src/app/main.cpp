// The program's entry point; everything it does is in app::Run.
#include <cstdio>

#include "app/process.h"
#include "app/run.h"

int main(int argc, char** argv) {
  app::prepareStandardStreams();
  const auto args = app::commandLine(argc, argv);
  return app::Run(args, app::systemEnv(), stdout, stderr);
}
