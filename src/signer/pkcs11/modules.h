// The PKCS#11 modules the token store uses: those registered with p11-kit, or one named by
// its path; initialised when loaded, finalised and released when dropped.
#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace signer::pkcs11 {

struct Module {
  CK_FUNCTION_LIST* fl = nullptr;
  std::string name;
  bool viaP11Kit = true;  // finalised and released through p11-kit when dropped; false for a test's own list
};

// The loaded modules: finalised and released when dropped.
class Modules {
 public:
  Modules() = default;
  Modules(const Modules&) = delete;
  Modules& operator=(const Modules&) = delete;
  ~Modules();
  void add(Module m) { list_.push_back(std::move(m)); }
  const std::vector<Module>& list() const { return list_; }

 private:
  std::vector<Module> list_;
};

// The modules, loaded by the first caller that needs them (so that start-up does not wait
// for the token drivers, and its own log lines come first); the others wait for that load.
class LazyModules {
 public:
  using Loader = std::function<std::unique_ptr<Modules>(const base::Logf& logf)>;
  explicit LazyModules(Loader load) : load_(std::move(load)) {}
  const Modules& get(const base::Logf& logf) const;

 private:
  Loader load_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<Modules> modules_;
};

// The modules registered with p11-kit, trust-policy modules left out before they are
// initialised, each initialised on its own: one that fails is logged and left out, as is one
// whose library p11-kit cannot load. Never fails; no module at all is an empty set.
std::unique_ptr<Modules> LoadRegisteredModules(const base::Logf& logf);

// One module by its path, initialised; an error when it cannot be loaded or initialised.
base::Result<std::unique_ptr<Modules>> LoadModule(const std::string& path);

}  // namespace signer::pkcs11
