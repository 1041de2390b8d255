// What every call to the agent shares: the default time limits, a signal that ends a call at
// its limit or with the caller's signal, the call's settings, and the loopback request form.

/** Time limits in milliseconds, used where a call names none. */
export const DEFAULT_LIMITS = Object.freeze({
  // per port, for one /health probe
  probe: 3000,
  // how long discovery waits for the user to answer the browser's local-network prompt
  prompt: 60000,
  list: 10000,
  // a person may be typing a PIN
  sign: 120000,
});

/**
 * The settings of a call: the limits and words from the agent (or findAgent's options), with
 * the call's own options on top.
 * @param {Record<string, any>} base
 * @param {Record<string, any>} [options]
 * @returns {Record<string, any> & {limits: Record<string, number>, signal?: AbortSignal}}
 */
export function settingsOf(base, options = {}) {
  return { ...base, ...options, limits: { ...DEFAULT_LIMITS, ...base.limits, ...options.limits } };
}

/**
 * Every request names the loopback address space (Chromium's Local Network Access); other
 * browsers ignore the member.
 * @param {RequestInit} init
 * @returns {RequestInit}
 */
export function loopbackInit(init) {
  return /** @type {RequestInit} */ ({ ...init, targetAddressSpace: "loopback" });
}

/** @param {number} port */
export function agentUrl(port) {
  return `http://127.0.0.1:${port}`;
}

/**
 * A signal that fires when the caller's does or when `ms` pass, whichever is first. `timedOut`
 * tells which; done() stops the clock and lets go of the caller's signal. (AbortSignal.any is
 * not in every browser a portal meets.)
 * @param {AbortSignal | undefined} outer
 * @param {number} ms
 */
export function limitSignal(outer, ms) {
  const controller = new AbortController();
  const state = { timedOut: false };
  const timer =
    Number.isFinite(ms) && ms > 0
      ? setTimeout(() => {
          state.timedOut = true;
          controller.abort(new DOMException("the time limit was reached", "TimeoutError"));
        }, ms)
      : undefined;
  const follow = () => controller.abort(outer?.reason);
  if (outer?.aborted) controller.abort(outer.reason);
  else outer?.addEventListener?.("abort", follow, { once: true });
  return {
    signal: controller.signal,
    cancel() {
      controller.abort(new DOMException("no longer needed", "AbortError"));
    },
    get timedOut() {
      return state.timedOut;
    },
    done() {
      clearTimeout(timer);
      outer?.removeEventListener?.("abort", follow);
    },
  };
}

/** @param {AbortSignal | undefined} signal */
export function throwIfAborted(signal) {
  if (signal?.aborted) throw signal.reason;
}

/**
 * Resolves with an empty object when the signal fires; stop() lets go of the signal.
 * @param {AbortSignal} signal
 */
export function whenAborted(signal) {
  /** @type {() => void} */
  let stop = () => {};
  /** @type {Promise<{state?: PermissionState}>} */
  const promise = new Promise((resolve) => {
    if (signal.aborted) return resolve({});
    const fire = () => resolve({});
    signal.addEventListener("abort", fire, { once: true });
    stop = () => signal.removeEventListener("abort", fire);
  });
  return { promise, stop };
}

/**
 * The JSON of a reply, or null when it is not JSON.
 * @param {Response} response
 */
export async function readJson(response) {
  try {
    return await response.json();
  } catch {
    return null;
  }
}
