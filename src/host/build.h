// Server assembly: the HTTP service's configuration from the start-up inputs, the server
// made from it, and the bound loopback port it will serve.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "http/listener.h"
#include "httpapi/server.h"
#include "signer/store.h"

namespace host {

struct Built {
  http::Listener listener;
  int port = 0;
  httpapi::Server server;
};

// ports absent: DefaultPorts. logf empty: a log function that does nothing. The errors of
// BindFirstFree come back unchanged (a running copy wraps ErrAlreadyRunning).
base::Result<Built> Build(std::shared_ptr<const signer::Store> store, std::optional<std::vector<int>> ports,
                          std::shared_ptr<crypto::CertPool> roots, std::shared_ptr<crypto::CertPool> intermediates,
                          bool strict, std::vector<std::string> extraOrigins, bool allowLoopback,
                          base::Logf logf = {});

}  // namespace host
