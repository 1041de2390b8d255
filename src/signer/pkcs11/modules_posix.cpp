// Loading PKCS#11 modules through libp11-kit.
#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <map>
#include <string_view>

#include "base/format.h"
#include "signer/pkcs11/calls.h"
#include "signer/pkcs11/modules.h"

namespace signer::pkcs11 {

// Each module loaded through p11-kit is finalised and then released, in that order, because
// release lets go of the module; one added with viaP11Kit false is left to whoever made its list.
Modules::~Modules() {
  for (Module& m : list_) {
    if (!m.viaP11Kit) continue;
    p11_kit_module_finalize(m.fl);
    p11_kit_module_release(m.fl);
  }
}

const Modules& LazyModules::get(const base::Logf& logf) const {
  // The first caller runs the loader, with its own logf, while callers arriving at the same time
  // block until it returns; if the loader throws, the flag stays unset and the next caller loads
  // again.
  std::call_once(once_, [&] { modules_ = load_(logf); });
  return *modules_;
}

namespace {

// p11-kit hands back a heap string the caller must free; a module without a name gets the
// fallback.
std::string moduleName(CK_FUNCTION_LIST* fl, std::string_view fallback) {
  char* name = p11_kit_module_get_name(fl);
  if (name == nullptr) return std::string(fallback);
  std::string out(name);
  std::free(name);
  return out;
}

}  // namespace

std::unique_ptr<Modules> LoadRegisteredModules(const base::Logf& logf) {
  auto modules = std::make_unique<Modules>();
  // A null module list with no flags asks for every module registered with p11-kit; a null result
  // means none could be had.
  CK_FUNCTION_LIST** loaded = p11_kit_modules_load(nullptr, 0);
  if (loaded == nullptr) {
    const char* why = p11_kit_message();
    logf("pkcs11: p11-kit loaded no module: %s", why != nullptr ? why : "no module is registered");
    return modules;
  }
  // p11-kit leaves out a module whose library cannot be loaded, and keeps the reason.
  if (const char* why = p11_kit_message(); why != nullptr) logf("pkcs11: p11-kit left a module out: %s", why);
  // Only the modules kept are named here, for the single summary line below.
  std::vector<std::string> names;
  for (CK_FUNCTION_LIST** p = loaded; *p != nullptr; ++p) {
    CK_FUNCTION_LIST* fl = *p;
    const std::string name = moduleName(fl, "unnamed module");
    if (p11_kit_module_get_flags(fl) & P11_KIT_MODULE_TRUSTED) {
      p11_kit_module_release(fl);  // a trust-policy module: the system's CA list, no user keys
      continue;
    }
    if (const CK_RV rv = p11_kit_module_initialize(fl); rv != CKR_OK) {
      logf("pkcs11: module %s skipped: C_Initialize: %s", name, rvText(rv));
      p11_kit_module_release(fl);
      continue;
    }
    names.push_back(name);
    modules->add({fl, name});
  }
  std::free(loaded);  // the array only; each module is owned by Modules or released above
  logf("pkcs11: modules in use: %v", names);
  return modules;
}

base::Result<std::unique_ptr<Modules>> LoadModule(const std::string& path) {
  CK_FUNCTION_LIST* fl = p11_kit_module_load(path.c_str(), 0);
  if (fl == nullptr) {
    const char* why = p11_kit_message();
    return base::Fail(base::Errorf("load PKCS#11 module %q: %s", path, why != nullptr ? why : "the module cannot be loaded"));
  }
  if (const CK_RV rv = p11_kit_module_initialize(fl); rv != CKR_OK) {
    // No Modules owns this module yet, so it is released here; it is not finalised because it
    // never initialised.
    p11_kit_module_release(fl);
    return base::Fail(base::Errorf("initialise PKCS#11 module %q: %s", path, rvText(rv)));
  }
  auto modules = std::make_unique<Modules>();
  // The path serves as the name, and viaP11Kit stays true, so the destructor finalises and
  // releases it.
  modules->add({fl, path});
  return modules;
}

}  // namespace signer::pkcs11
