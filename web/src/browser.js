// What the browser tells about this page and its reach to the loopback ports: the
// local-network permission, whether the page is on loopback or in a frame without the
// permission delegated, which browser it is (for the words of its own switches), and
// whether something answers at an address the page may not read.
import { loopbackInit, limitSignal, throwIfAborted } from "./limits.js";

// The permission's names: "loopback-network" (Chromium, Firefox), then the earlier
// Chromium's "local-network-access".
const PERMISSION_NAMES = ["loopback-network", "local-network-access"];

/**
 * The PermissionStatus of the first permission name the browser knows, or null.
 * @returns {Promise<PermissionStatus | null>}
 */
export async function permissionStatus() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== "function") return null;
  for (const name of PERMISSION_NAMES) {
    try {
      const status = await permissions.query(/** @type {PermissionDescriptor} */ ({ name }));
      if (status && typeof status.state === "string") return status;
    } catch {
      // A browser that does not know this name: try the next one.
    }
  }
  return null;
}

/**
 * The browser's local-network permission for this page: "granted", "denied" or "prompt",
 * or null when the browser knows no such permission.
 * @returns {Promise<PermissionState | null>}
 */
export async function localNetworkPermission() {
  return (await permissionStatus())?.state ?? null;
}

export function pageIsOnLoopback() {
  const host = globalThis.location?.hostname ?? "";
  return (
    host === "localhost" || host.endsWith(".localhost") || host === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(host)
  );
}

/** "firefox" or "chromium": whose switches and prompt the words name. */
export function browserName() {
  return /\bFirefox\//.test(globalThis.navigator?.userAgent ?? "") ? "firefox" : "chromium";
}

/**
 * True when the page is in a frame whose embedder did not delegate the local-network
 * permission (allow="loopback-network"): no answer of the person can fix that, only the
 * portal's markup. Only a browser that reports its permissions policy can tell.
 */
export function frameLacksPermission() {
  if (!isFramed()) return false;
  const doc = /** @type {any} */ (globalThis.document);
  const policy = doc?.permissionsPolicy ?? doc?.featurePolicy;
  if (typeof policy?.allowsFeature !== "function" || typeof policy?.features !== "function") return false;
  const known = PERMISSION_NAMES.filter((name) => policy.features().includes(name));
  return known.length > 0 && !known.some((name) => policy.allowsFeature(name));
}

/** Whether the page runs in a frame. */
export function isFramed() {
  try {
    return globalThis.self !== globalThis.top;
  } catch {
    return true;
  }
}

/** Tells the portal's developer, once per page, what the markup may lack. */
let frameWarned = false;
export function warnFrameNotAllowed() {
  if (frameWarned) return;
  frameWarned = true;
  console.warn(
    "tavro-sign: this page is in a frame and may not reach the TAVRO DSC Signer: the embedding page must give the frame " +
      'allow="loopback-network; local-network-access", or no answer of the person can let it through.',
  );
}

/**
 * True when something answers HTTP at the address even though the page may not read it: a
 * no-cors request gets an opaque reply where the CORS one failed.
 * @param {string} url
 * @param {number} limitMs
 * @param {AbortSignal} [signal]
 */
export async function answersOpaquely(url, limitMs, signal) {
  const limit = limitSignal(signal, limitMs);
  try {
    await fetch(`${url}/health`, loopbackInit({ mode: "no-cors", signal: limit.signal }));
    return true;
  } catch {
    throwIfAborted(signal);
    return false;
  } finally {
    limit.done();
  }
}
