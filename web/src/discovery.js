// Finding the agent: /health on the four loopback ports at once, the browser's local-network
// permission and its prompt, the agent's version and capabilities; and waiting for it to
// become reachable after a failure a person can fix (the signer started, the permission
// granted).
import { ErrorKind, TavroSignError, errorOf } from "./errors.js";
import { TavroAgent } from "./agent.js";
import {
  DEFAULT_LIMITS,
  agentUrl,
  limitSignal,
  loopbackInit,
  readJson,
  settingsOf,
  throwIfAborted,
  whenAborted,
} from "./limits.js";
import {
  answersOpaquely,
  browserName,
  frameLacksPermission,
  isFramed,
  localNetworkPermission,
  pageIsOnLoopback,
  permissionStatus,
  warnFrameNotAllowed,
} from "./browser.js";

/** @typedef {import("../tavro-sign.js").FindOptions} FindOptions */
/** @typedef {import("../tavro-sign.js").WaitOptions} WaitOptions */
/** @typedef {import("../tavro-sign.js").Health} Health */
/** @typedef {ReturnType<typeof settingsOf>} Settings */
/**
 * @typedef {object} Probe one port's /health probe
 * @property {number} port
 * @property {string} url
 * @property {"agent" | "other" | "opaque" | "timeout" | "silent"} state
 * @property {Health} [health]
 * @property {unknown} [cause]
 * @property {number} [failedAfter]
 */

/** The loopback ports the agent may listen on, in the order it takes them. */
export const AGENT_PORTS = Object.freeze([13913, 13914, 13915, 13916]);

/** The value of the agent's "host" member in its /health reply. */
export const AGENT_HOST = "tavro-sign";

// A refused loopback connection fails within milliseconds. Firefox fails a request whose
// local-network prompt it is showing after about a second, and leaves the prompt up; a probe
// that failed this late while the permission reads "prompt" means the user is being asked.
const PROMPT_SHOWN_AFTER_MS = 400;

// How long an agent found on a higher port waits for a lower port that has not answered yet
// (a program that accepts connections and stays silent must not hold discovery up for the
// whole probe limit; an agent on the lower port answers well within this).
const HIGHER_PORT_GRACE_MS = 300;

/**
 * One /health probe: "agent" (with its reply), "other" (a readable reply of another
 * program), "opaque" (something answers but the page may not read it), "timeout" (something
 * accepted the connection and did not answer in time) or "silent" (nothing could be reached).
 * @param {number} port
 * @param {number} limitMs
 * @param {AbortSignal} signal
 * @returns {Promise<Probe>}
 */
async function probePort(port, limitMs, signal) {
  const url = agentUrl(port);
  const started = Date.now();
  const limit = limitSignal(signal, limitMs);
  try {
    const response = await fetch(`${url}/health`, loopbackInit({ signal: limit.signal }));
    const health = await readJson(response);
    throwIfAborted(signal);
    if (response.ok && health?.host === AGENT_HOST) return { port, url, state: "agent", health };
    return { port, url, state: "other" };
  } catch (cause) {
    throwIfAborted(signal);
    if (limit.timedOut) return { port, url, state: "timeout", cause };
    const failedAfter = Date.now() - started;
    if (await answersOpaquely(url, Math.min(limitMs, DEFAULT_LIMITS.probe), signal)) {
      return { port, url, state: "opaque", cause };
    }
    return { port, url, state: "silent", cause, failedAfter };
  } finally {
    limit.done();
  }
}

/**
 * Probes every port at once. Resolves with the lowest port that answers as the agent (the
 * probes of higher ports are then stopped), or with every probe's result when none does. An
 * agent on a higher port is taken once it has waited HIGHER_PORT_GRACE_MS for the lower
 * ports still open.
 * @param {readonly number[]} ports
 * @param {number} limitMs
 * @param {AbortSignal} [signal]
 * @returns {Promise<{agent: Probe | null, results: Probe[]}>}
 */
function probeAll(ports, limitMs, signal) {
  /** @type {Probe[]} */
  const results = new Array(ports.length);
  if (ports.length === 0) return Promise.resolve({ agent: null, results });
  throwIfAborted(signal);
  const round = new AbortController();
  const follow = () => round.abort(signal?.reason);
  signal?.addEventListener?.("abort", follow, { once: true });
  return new Promise((resolve, reject) => {
    let settled = false;
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let grace;
    /**
     * @param {any} value
     * @param {boolean} [failed]
     */
    const finish = (value, failed) => {
      if (settled) return;
      settled = true;
      clearTimeout(grace);
      signal?.removeEventListener?.("abort", follow);
      round.abort(new DOMException("discovery ended", "AbortError"));
      if (failed) reject(value);
      else resolve(value);
    };
    const lowestAgent = () => results.find((r) => r?.state === "agent") ?? null;
    const decide = () => {
      for (let i = 0; i < ports.length; i++) {
        if (!results[i]) {
          // A lower port is still open: an agent above it waits a short while for it.
          if (grace === undefined && lowestAgent()) {
            grace = setTimeout(() => finish({ agent: lowestAgent(), results }), HIGHER_PORT_GRACE_MS);
          }
          return;
        }
        if (results[i].state === "agent") return finish({ agent: results[i], results });
      }
      finish({ agent: null, results });
    };
    ports.forEach((port, i) => {
      probePort(port, limitMs, round.signal).then(
        (result) => {
          results[i] = result;
          decide();
        },
        (error) => finish(signal?.aborted ? signal.reason : error, true),
      );
    });
  });
}

/**
 * Resolves with the permission's new state when it changes (the PermissionStatus change
 * event, and a poll for browsers that do not fire it); never resolves when there is none.
 * stop() lets go of the event and the poll.
 * @param {PermissionStatus | null} status
 */
function permissionChange(status) {
  /** @type {() => void} */
  let stop = () => {};
  /** @type {Promise<{state: PermissionState}>} */
  const promise = new Promise((resolve) => {
    if (!status) return;
    const initial = status.state;
    const check = () => {
      if (status.state !== initial) resolve({ state: status.state });
    };
    status.addEventListener?.("change", check);
    const poll = setInterval(async () => {
      const now = await permissionStatus();
      if (now && now.state !== initial) resolve({ state: now.state });
    }, 1000);
    stop = () => {
      clearInterval(poll);
      status.removeEventListener?.("change", check);
    };
  });
  return { promise, stop: () => stop() };
}

/**
 * The versions' numeric parts compared in order: negative, zero or positive.
 * @param {string} a
 * @param {string} b
 */
function compareVersions(a, b) {
  const pa = String(a).split(/[.+-]/).map((p) => Number.parseInt(p, 10) || 0);
  const pb = String(b).split(/[.+-]/).map((p) => Number.parseInt(p, 10) || 0);
  for (let i = 0; i < 3; i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

/**
 * Why discovery found no agent, from what the probes saw. `asked`: the permission read
 * "prompt", so the browser may be showing its prompt (Chromium does even when nothing
 * listens).
 * @param {Settings} settings
 * @param {Probe[]} results
 * @param {boolean} [asked]
 */
async function discoveryError(settings, results, asked = false) {
  const permission = await localNetworkPermission();
  if (permission === "denied" && !pageIsOnLoopback()) {
    if (isFramed()) warnFrameNotAllowed();
    return errorOf(settings, ErrorKind.PERMISSION_DENIED, { browser: browserName() });
  }
  const cause = results.find((r) => r.cause)?.cause;
  if (results.some((r) => r.state === "opaque")) return errorOf(settings, ErrorKind.NOT_ALLOWED_OR_PORT_TAKEN, { cause });
  if (results.some((r) => r.state === "timeout")) return errorOf(settings, ErrorKind.TIMEOUT, { cause, operation: "find" });
  return errorOf(settings, ErrorKind.NOT_RUNNING, { cause, asked: asked && permission === "prompt" });
}

/**
 * @param {Settings} settings
 * @param {Probe} found
 */
function checkedAgent(settings, found) {
  const health = /** @type {Health} */ (found.health);
  const version = typeof health.version === "string" ? health.version : "";
  const have = Array.isArray(health.capabilities) ? health.capabilities : [];
  const missing = (settings.capabilities ?? []).filter((/** @type {string} */ c) => !have.includes(c));
  const tooOld = settings.minVersion && compareVersions(version || "0", settings.minVersion) < 0;
  if (tooOld || missing.length > 0) {
    throw errorOf(settings, ErrorKind.UPDATE_REQUIRED, { agentVersion: version, missingCapabilities: missing });
  }
  return new TavroAgent(found.url, found.port, health, settings);
}

/**
 * Finds the agent: asks /health on the four ports at once and takes the lowest port that
 * answers as the agent, then checks its version and capabilities. Rejects with a
 * TavroSignError when none does, or with the signal's reason when it is aborted.
 * @param {FindOptions} [options]
 * @returns {Promise<TavroAgent>}
 */
export async function findAgent(options = {}) {
  const settings = settingsOf({}, options);
  const { signal } = settings;
  const ports = settings.ports ?? AGENT_PORTS;
  const probeMs = settings.timeout ?? settings.limits.probe;
  const promptMs = settings.promptTimeout ?? settings.limits.prompt;
  throwIfAborted(signal);
  // Before any request: a page that is not a secure context can never be allowed to reach
  // the agent (Chromium refuses it the permission; HTTPS is the portal's fix), and a frame
  // without the permission delegated cannot be either (the portal's markup is the fix).
  if (globalThis.isSecureContext === false) throw errorOf(settings, ErrorKind.INSECURE_CONTEXT);
  const onLoopback = pageIsOnLoopback();
  if (!onLoopback && frameLacksPermission()) {
    warnFrameNotAllowed();
    throw errorOf(settings, ErrorKind.FRAME_NOT_ALLOWED);
  }

  const status = onLoopback ? null : await permissionStatus();
  throwIfAborted(signal);
  let found;
  if (status?.state === "prompt") {
    found = await discoverWhileAsking(settings, ports, probeMs, promptMs, status);
  } else {
    const { agent, results } = await probeAll(ports, probeMs, signal);
    if (!agent) throw await discoveryError(settings, results);
    found = agent;
  }
  return checkedAgent(settings, found);
}

/**
 * Discovery while the browser may be asking the user for the local-network permission. The
 * probes wait up to the prompt's limit (Chromium holds a request until its prompt is
 * answered). A grant starts a fresh round at once: Firefox fails the first request after
 * about a second while its prompt stays up, and Chromium does not release a request whose
 * permission was granted from outside its prompt. A denial ends discovery. Nothing
 * listening anywhere is "not running" at once (Chromium may still show its prompt; the
 * words say so).
 * @param {Settings} settings
 * @param {readonly number[]} ports
 * @param {number} probeMs
 * @param {number} promptMs
 * @param {PermissionStatus} status
 */
async function discoverWhileAsking(settings, ports, probeMs, promptMs, status) {
  const { signal } = settings;
  const scope = limitSignal(signal, promptMs);
  const change = permissionChange(status);
  const aborted = whenAborted(scope.signal);
  try {
    /** @type {{round?: {agent: Probe | null, results: Probe[]}, state?: PermissionState}} */
    let answer = await Promise.race([
      probeAll(ports, promptMs, scope.signal).then((round) => ({ round })),
      change.promise,
    ]);
    if (answer.round) {
      const { agent, results } = answer.round;
      if (agent) return agent;
      const asked = results.some(
        (r) => r.state === "timeout" || (r.state === "silent" && (r.failedAfter ?? 0) >= PROMPT_SHOWN_AFTER_MS),
      );
      if (!asked || results.some((r) => r.state === "opaque")) throw await discoveryError(settings, results, true);
      // A prompt is up: wait for the user's answer, until the prompt's limit.
      answer = await Promise.race([change.promise, aborted.promise]);
    }
    if (answer.state === "granted") {
      const { agent, results } = await probeAll(ports, probeMs, signal);
      if (!agent) throw await discoveryError(settings, results);
      return agent;
    }
    throwIfAborted(signal);
    if (answer.state === undefined) throw errorOf(settings, ErrorKind.PERMISSION_PROMPT, { browser: browserName() });
    throw errorOf(settings, ErrorKind.PERMISSION_DENIED, { browser: browserName() });
  } catch (error) {
    throwIfAborted(signal);
    if (scope.timedOut && !(error instanceof TavroSignError)) {
      throw errorOf(settings, ErrorKind.PERMISSION_PROMPT, { browser: browserName() });
    }
    throw error;
  } finally {
    change.stop();
    aborted.stop();
    scope.cancel();
    scope.done();
  }
}

// The failures a person can end without the page doing anything: starting the signer,
// answering the browser, allowing the site.
const RESUMABLE = new Set([
  ErrorKind.NOT_RUNNING,
  ErrorKind.PERMISSION_PROMPT,
  ErrorKind.PERMISSION_DENIED,
  ErrorKind.TIMEOUT,
  ErrorKind.NOT_ALLOWED_OR_PORT_TAKEN,
]);

/**
 * After findAgent() failed in a way the person can fix, resolves with the agent once it can
 * be reached: at once when the browser's local-network permission changes (a late "Allow",
 * the site switched on in the browser's settings), and by looking again every `interval` ms
 * (3000) for `limit` ms (120000) in case the signer is started meanwhile. After that limit it
 * waits only for the permission to change, and rejects with the latest failure when there
 * is no permission to wait on. `onError` hears each new failure (its kind may change, as
 * from "not-running" to "permission-denied" when the person blocks the site). Rejects at
 * once with a failure no person can fix (insecure-context, frame-not-allowed,
 * update-required), and with the signal's reason when it is aborted.
 * @param {WaitOptions} [options]
 * @returns {Promise<TavroAgent>}
 */
export async function waitForAgent(options = {}) {
  const { signal, interval = 3000, limit = 120000, onError, ...findOptions } = options;
  const deadline = Date.now() + limit;
  /** @type {TavroSignError | undefined} */
  let latest;
  for (;;) {
    throwIfAborted(signal);
    const status = pageIsOnLoopback() ? null : await permissionStatus();
    const left = deadline - Date.now();
    if (left <= 0 && (!status || status.state === "granted")) {
      throw latest ?? errorOf(settingsOf({}, findOptions), ErrorKind.NOT_RUNNING);
    }
    const change = permissionChange(status);
    const aborted = signal ? whenAborted(signal) : null;
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let timer;
    try {
      /** @type {Promise<unknown>[]} */
      const waits = [change.promise];
      if (left > 0) waits.push(new Promise((resolve) => (timer = setTimeout(resolve, Math.min(interval, left)))));
      if (aborted) waits.push(aborted.promise);
      await Promise.race(waits);
    } finally {
      clearTimeout(timer);
      change.stop();
      aborted?.stop();
    }
    throwIfAborted(signal);
    try {
      return await findAgent({ ...findOptions, signal });
    } catch (error) {
      if (!(error instanceof TavroSignError) || !RESUMABLE.has(/** @type {any} */ (error.kind))) throw error;
      if (error.kind !== latest?.kind || error.message !== latest?.message) onError?.(error);
      latest = error;
    }
  }
}
