/*
 * Hands the log function on only to stores that implement signer::Logger.
 */
#include "app/backend.h"

namespace app {

void handLogf(signer::Store& store, const base::Logf& logf) {
  if (auto* logger = dynamic_cast<signer::Logger*>(&store)) logger->SetLogf(logf);
}

}  // namespace app
