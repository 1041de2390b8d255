#include "app/run.h"

#include <string_view>
#include <utility>

#include "app/backend.h"
#include "app/flags.h"
#include "app/logging.h"
#include "app/options.h"
#include "app/serve.h"
#include "app/trust_step.h"
#include "autostart/autostart.h"
#include "base/format.h"
#include "base/stop.h"
#include "host/bind.h"
#include "host/build.h"
#include "host/configdir.h"
#include "host/origins.h"
#include "http/server.h"
#include "httpapi/server.h"
#include "signer/pinentry.h"
#include "tray/tray.h"

namespace app {

namespace {

// Console lines: written whole and at once; write errors are ignored.
void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A fatal message in the standard-error line shape (local time); status 1.
int fatal(std::FILE* err, std::string_view message) {
  write(err, base::LogStamp(std::time(nullptr), false) + std::string(message) + "\n");
  return 1;
}

// The autostart step of a start: the state is settled, written on the console when nothing
// starts this copy, then attached to the server (which may already be serving), so that a
// /health reply that carries it comes after the console lines.
autostart::State settleAutostart(httpapi::Server& server, bool noRepair, const base::Logf& logf, std::FILE* out) {
  const autostart::State state = autostartState(noRepair, logf);
  if (!state.Configured) {
    std::string lines = state.Summary() + "\n";
    if (!state.Detail.empty()) lines += "  " + state.Detail + "\n";
    write(out, lines);
  }
  server.SetAutostart(state);
  return state;
}

int runAgent(const Options& opts, const Getenv& env, std::FILE* out, std::FILE* err) {
  http::RaiseOpenFileLimit();  // room for many connections at once
  auto dir = host::ConfigDir();
  if (!dir) return fatal(err, base::Sprintf("resolve config dir: %v", dir.error()));
  if (auto made = host::CreateConfigDir(*dir); !made) {
    return fatal(err, base::Sprintf("create config dir: %v", made.error()));
  }
  const base::Logf logf = setupLogging(*dir, err);

  std::string password = opts.Pkcs12Password;
  if (password.empty()) password = env(kPasswordVariable);
  forgetSecretVariable(kPasswordVariable);
  auto store = newBackend({opts.Pkcs12, password, opts.Pkcs11Module}, logf);
  signer::Wipe(password.data(), password.size());
  if (!store) return fatal(err, base::Sprintf("open signing store: %v", store.error()));
  logf("backend=%s", (*store)->Name());

  const certmeta::Trust trust = loadTrust(opts.Roots, logf);
  for (const auto& origin : opts.AllowOrigin.Items()) logf("origin allowed by flag: %s", origin);

  auto built = host::Build(*store, std::nullopt, trust.Roots, trust.Intermediates, opts.Strict,
                           opts.AllowOrigin.Items(), opts.AllowHttpLocalhost, logf);
  if (!built) {
    if (base::Is(built.error(), host::ErrAlreadyRunning)) {
      logf("another copy is already running; exiting: %v", built.error());
      write(out, base::Sprintf("TAVRO DSC Signer is already running (%v). Nothing to do.\n", built.error()));
      return 0;
    }
    return fatal(err, base::Sprintf("start host: %v", built.error()));
  }
  const int port = built->port;
  logf("listening on http://127.0.0.1:%d", port);
  write(out, base::Sprintf("TAVRO DSC Signer %s \u2014 listening on http://127.0.0.1:%d\n", kVersion, port));

  // Serving begins before the autostart step (which may wait seconds for the task tool), so
  // that a second copy's probe finds this one answering; /health carries the state once it
  // is settled.
  http::HttpServer engine(built->server.Handler(), {.headerTimeout = kHeaderReadLimit,
                                                        .mayBlock = httpapi::Server::MayBlock,
                                                        .refusals = built->server.RefusalHandler(),
                                                        .logf = logf});
  const base::StopContext ctx;
  const base::SignalStop signals(ctx);  // stopping ctx also ends the interception

  tray::Options trayOpts{
      .Version = std::string(kVersion),
      .Port = port,
      .LogPath = pathText(logPath(*dir)),
      .AllowedSites = host::OriginPolicy{opts.AllowOrigin.Items(), opts.AllowHttpLocalhost}.Describe(),
      .Autostart = {},  // settled once serving has begun
      .Quit = [ctx] { ctx.Stop(); },
      .Logf = logf,
  };
  http::Listener listener = std::move(built->listener);
  const auto failure = serveUntilStopped(
      ctx, ServingParts{
               .Serve = [&] { return engine.Serve(std::move(listener)); },
               // Past the limit the engine is torn down with the program either way; nothing is
               // left to do with the outcome.
               .Shutdown = [&](std::chrono::milliseconds limit) { (void)engine.Shutdown(limit); },
               .Tray =
                   [&](const base::StopContext& c) {
                     trayOpts.Autostart = settleAutostart(built->server, opts.NoAutostartRepair, logf, out).Summary();
                     tray::Run(c, std::move(trayOpts));
                   },
               .closedError = http::ErrServerClosed,
               .shutdownLimit = kShutdownLimit,
           });
  if (failure) return fatal(err, base::Sprintf("serve: %v", *failure));
  logf("stopped");
  ctx.Stop();
  return 0;
}

}  // namespace

autostart::State autostartState(bool noRepair, const base::Logf& logf) {
  if (!noRepair) return autostart::Ensure(logf);
  autostart::State state = autostart::Check();
  logf("autostart: %s (repair disabled by -no-autostart-repair)", state.Summary());
  return state;
}

int Run(std::span<const std::string> args, const Getenv& env, std::FILE* out, std::FILE* err) {
  Options opts;
  FlagSet flags(args.empty() ? std::string(kProgramName) : args.front());
  registerOptions(flags, opts);
  std::string diagnostics;
  const auto outcome = flags.Parse(args.empty() ? args : args.subspan(1), diagnostics);
  if (outcome != FlagSet::Outcome::kParsed) {
    write(err, diagnostics);
    return outcome == FlagSet::Outcome::kHelp ? 0 : 2;
  }
  if (opts.Version) {
    write(out, base::Sprintf("%s %s\n", kProgramName, kVersion));
    return 0;
  }
  if (opts.AutostartStatus) {
    write(out, autostart::Check().Report());
    return 0;
  }
  return runAgent(opts, env, out, err);
}

}  // namespace app
