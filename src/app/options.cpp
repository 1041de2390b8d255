/*
 * Declares every command-line option, binding each name to a field of Options together with its
 * help text. The shared options are registered first, then the ones belonging to this platform.
 */
#include "app/options.h"

namespace app {

void registerOptions(FlagSet& flags, Options& opts) {
  flags.Text("pkcs12", &opts.Pkcs12,
             "path to a PKCS#12 (.p12/.pfx) DSC to sign with instead of the PKCS#11 tokens (Linux); on Windows the "
             "certificate store is used");
  // When this is empty, runAgent reads the password from the environment variable instead and then
  // removes that variable.
  flags.Text("pkcs12-password", &opts.Pkcs12Password,
             "password for the PKCS#12 file (or set TAVRO_SIGN_P12_PASSWORD)");
  flags.Text("roots", &opts.Roots,
             "directory of extra root PEMs to trust alongside the compiled-in CCA India 2022 root (optional)");
  flags.Flag("strict", &opts.Strict,
             "reject certificates that do not chain to a trusted root, instead of falling back to the CA-name check");
  flags.Flag("allow-http-localhost", &opts.AllowHttpLocalhost,
             "dev only: also accept http://localhost / http://127.0.0.1 origins");
  flags.Flag("version", &opts.Version, "print version and exit");
  flags.Flag("autostart-status", &opts.AutostartStatus,
             "report whether the signer starts by itself at sign-in, and exit");
  flags.Flag("no-autostart-repair", &opts.NoAutostartRepair, "do not put back a missing sign-in entry");
  // Repeatable. Every origin given is logged at start and passed both to the host build and to the
  // tray's list of allowed sites.
  flags.List("allow-origin", &opts.AllowOrigin,
             "additionally accept this exact origin (repeatable); for staging and white-label hosts");
  registerPlatformOptions(flags, opts);
}

}  // namespace app
