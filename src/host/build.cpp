/*
 * Assembles the server from the start-up inputs. It fills the HTTP service configuration, creates
 * the server, and then binds the first free loopback port. The server is made before binding, so a
 * bind failure discards it and returns BindFirstFree's error unchanged.
 */
#include "host/build.h"

#include "host/bind.h"
#include "host/origins.h"

namespace host {

base::Result<Built> Build(std::shared_ptr<const signer::Store> store, std::optional<std::vector<int>> ports,
                          std::shared_ptr<crypto::CertPool> roots, std::shared_ptr<crypto::CertPool> intermediates,
                          bool strict, std::vector<std::string> extraOrigins, bool allowLoopback, base::Logf logf) {
  const std::vector<int> tried = ports ? std::move(*ports) : DefaultPorts;

  httpapi::Config cfg;
  cfg.Store = std::move(store);
  cfg.Policy.RequireChainVerified = strict;
  cfg.Trust.Roots = std::move(roots);
  cfg.Trust.Intermediates = std::move(intermediates);
  cfg.Now = [] { return std::chrono::system_clock::now(); };
  auto policy = std::make_shared<const OriginPolicy>(OriginPolicy{std::move(extraOrigins), allowLoopback});
  // The lambda holds the shared policy, so the origin check stays valid after Build returns.
  cfg.AllowOrigin = [policy](std::string_view origin) { return policy->Allows(origin); };
  cfg.Logf = std::move(logf);
  httpapi::Server server = httpapi::Server::New(std::move(cfg));

  auto bound = BindFirstFree(tried);
  if (!bound) return base::Fail(bound.error());
  return Built{std::move(bound->first), bound->second, std::move(server)};
}

}  // namespace host
