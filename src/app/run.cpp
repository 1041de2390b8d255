#include "app/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Past the shutdown limit, what is still running (a handler inside a token's driver or a
// PIN dialog that does not give up, a log that cannot write) is not waited for, and the
// destructors of what it uses must not run under it: the process ends here. The console
// lines went out whole as they were written; a stream flushed now could hold the end on a
// pipe nobody reads.
[[noreturn]] void endNow(int status) { std::_Exit(status); }

int runAgent(const Options& opts, const Getenv& env, std::FILE* out, std::FILE* err) {
  auto dir = host::ConfigDir();
  if (!dir) return fatal(err, base::Sprintf("resolve config dir: %v", dir.error()));
  if (auto made = host::CreateConfigDir(*dir); !made) {
    return fatal(err, base::Sprintf("create config dir: %v", made.error()));
  }
  const base::Logf logf = setupLogging(*dir, err);
  // Room for many connections at once; without it the cap is lower, nothing more.
  if (auto raised = http::RaiseOpenFileLimit(); !raised) logf("http: the open-file limit stays: %v", raised.error());
  // A fatal message after log lines: those first, so that on standard error they keep
  // their order (the wait is bounded: a stalled log does not hold the exit).
  const auto fail = [&](std::string_view message) {
    logf.Flush(kLogFlushLimit);
    return fatal(err, message);
  };

  std::string password = opts.Pkcs12Password;
  if (password.empty()) password = env(kPasswordVariable);
  forgetSecretVariable(kPasswordVariable);
  auto store = newBackend({opts.Pkcs12, password, opts.Pkcs11Module}, logf);
  signer::Wipe(password.data(), password.size());
  if (!store) return fail(base::Sprintf("open signing store: %v", store.error()));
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
    return fail(base::Sprintf("start host: %v", built.error()));
  }
  const int port = built->port;
  logf("listening on http://127.0.0.1:%d", port);
  write(out, base::Sprintf("TAVRO DSC Signer %s \u2014 listening on http://127.0.0.1:%d\n", kVersion, port));

  // Serving begins before the autostart step (which may wait seconds for the task tool), so
  // that a second copy's probe finds this one answering; /health carries the state once it
  // is settled.
  http::HttpServer engine(built->server.Handler(), {.headerTimeout = kHeaderReadLimit,
                                                        .placement = httpapi::Server::Placement,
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
  std::chrono::steady_clock::time_point exitBy = std::chrono::steady_clock::time_point::max();
  bool ended = true;  // every connection and handler ended within the shutdown limit
  const auto failure = serveUntilStopped(
      ctx, ServingParts{
               .Serve = [&] { return engine.Serve(std::move(listener)); },
               .Shutdown =
                   [&](std::chrono::milliseconds limit) {
                     exitBy = std::chrono::steady_clock::now() + limit + kExitMargin;
                     ended = engine.Shutdown(limit);
                   },
               .Tray =
                   [&](const base::StopContext& c) {
                     trayOpts.Autostart = settleAutostart(built->server, opts.NoAutostartRepair, logf, out).Summary();
                     tray::Run(c, std::move(trayOpts));
                   },
               .closedError = http::ErrServerClosed,
               .shutdownLimit = kShutdownLimit,
           });
  if (failure) {
    const int status = fail(base::Sprintf("serve: %v", *failure));
    if (!ended) endNow(status);
    return status;
  }
  logf("stopped");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exitBy - std::chrono::steady_clock::now());
  const bool flushed = logf.Flush(std::clamp(left, std::chrono::milliseconds(0), kLogFlushLimit));
  ctx.Stop();
  if (!ended || !flushed) endNow(0);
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
