// The Linux-only option: one PKCS#11 module instead of those registered with p11-kit.
#include "app/options.h"

namespace app {

void registerPlatformOptions(FlagSet& flags, Options& opts) {
  flags.Text("pkcs11-module", &opts.Pkcs11Module,
             "path to one PKCS#11 module to use instead of the modules registered with p11-kit (Linux)");
}

}  // namespace app
