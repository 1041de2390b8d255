// Windows has no options of its own: its store is the user's "MY" certificate store.
#include "app/options.h"

namespace app {

void registerPlatformOptions(FlagSet&, Options&) {}

}  // namespace app
