// Process entry point (being built up): prints the version line.
#include <cstdio>

int main() {
  std::printf("tavro-sign %s\n", TAVRO_VERSION);
  return 0;
}
