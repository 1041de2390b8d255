// Trust sets and chains on the portal's server: the CCA India 2022 set shipped in the package
// (the certificates the agent embeds, the root pinned as the agent pins it), extended with the
// portal's own CA certificates, and the path check Node's crypto does not have.
//
// The chain is built and checked here: issuer and subject names equal byte for byte, each
// signature verified with the issuer's key, every certificate within its dates at the given
// time, issuers marked as CAs with keyCertSign where they state a key usage, path-length
// limits, no critical extension left unread, and the path ending at a certificate of the
// trust set. Extended key usage is not required, as in the agent.
import { createHash } from "node:crypto";
import { CCA_ROOTS, CCA_INTERMEDIATES, CCA_ROOT_PINS } from "../../dist/cca-trust.js";
import { KEY_USAGE_CERT_SIGN, OID, certificateBytes, inDate, parseCertificate } from "./x509.js";
import { nameText } from "./names.js";

const MAX_CHAIN = 8;

const sameBytes = (a, b) => a.length === b.length && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;

// Every certificate of a list of inputs, each a PEM text (any number of blocks), Base64 or DER.
const parseAll = (inputs) => inputs.flatMap((input) => certificateBytes(input)).map(parseCertificate);

/**
 * A trust set: roots and intermediates (PEM texts, which may hold several certificates each,
 * Base64 or DER bytes). With `pins` (SHA-256 fingerprints as lower-case hex), every root must
 * be pinned or the set is refused.
 */
/**
 * @param {{roots?: import("../../server.js").Certificates, intermediates?: import("../../server.js").Certificates, pins?: readonly string[]}} [set]
 * @returns {import("../../server.js").Trust}
 */
export function makeTrust({ roots = [], intermediates = [], pins } = {}) {
  const rootCerts = parseAll(roots);
  if (pins) {
    for (const root of rootCerts) {
      const fingerprint = createHash("sha256").update(root.der).digest("hex");
      if (!pins.includes(fingerprint)) {
        const cn = root.subject.filter((a) => a.oid === OID.commonName).at(-1)?.value ?? "";
        throw new Error(`embedded root "${cn}" is not pinned (sha256 ${fingerprint})`);
      }
    }
  }
  return Object.freeze({ roots: Object.freeze(rootCerts), intermediates: Object.freeze(parseAll(intermediates)) });
}

/**
 * The trust set with further intermediate CA certificates (a CA's own certificates, or the
 * CCA's published bundle); the roots stay as they are, so an added certificate counts only
 * when it chains to them.
 */
/**
 * @param {import("../../server.js").Trust} trust
 * @param {import("../../server.js").Certificates} [intermediates]
 * @returns {import("../../server.js").Trust}
 */
export function extendTrust(trust, intermediates = []) {
  const known = new Set([...trust.roots, ...trust.intermediates].map((c) => Buffer.from(c.der).toString("base64")));
  const added = parseAll(intermediates).filter((c) => !known.has(Buffer.from(c.der).toString("base64")));
  return Object.freeze({ roots: trust.roots, intermediates: Object.freeze([...trust.intermediates, ...added]) });
}

/** @type {import("../../server.js").Trust | undefined} */
let ccaTrust;
/**
 * The CCA India 2022 trust set shipped in this package, its root checked against the pin;
 * with `intermediates`, extended with those CA certificates.
 */
/**
 * @param {{intermediates?: import("../../server.js").Certificates}} [options]
 * @returns {import("../../server.js").Trust}
 */
export function ccaIndiaTrust({ intermediates } = {}) {
  ccaTrust ??= makeTrust({ roots: CCA_ROOTS, intermediates: CCA_INTERMEDIATES, pins: CCA_ROOT_PINS });
  return intermediates?.length ? extendTrust(ccaTrust, intermediates) : ccaTrust;
}

function signedBy(cert, issuer) {
  try {
    return cert.x509.verify(issuer.x509.publicKey);
  } catch {
    return false;
  }
}

/**
 * Whether the certificate chains to a root of the trust set at the time `now` (ms); when it
 * does not because an issuer's certificate is not in the set at all, `missingIssuer` is that
 * issuer's name as the agent prints it (the deepest one the path reached).
 * @returns {{ok: boolean, missingIssuer?: string}}
 */
export function chainCheck(cert, now, trust) {
  if (!trust?.roots?.length) return { ok: false };
  if (!inDate(cert, now) || cert.unreadCritical.length > 0) return { ok: false };
  const isRoot = (c) => trust.roots.some((r) => sameBytes(r.der, c.der));
  if (isRoot(cert)) return { ok: true };
  const candidates = [...trust.roots, ...trust.intermediates];
  /** @type {{depth: number, name: string} | undefined} */
  let missing;
  const climb = (below, cas, seen) => {
    const named = candidates.filter((c) => !seen.includes(c) && sameBytes(c.subjectDer, below.issuerDer));
    if (named.length === 0 && !seen.some((c) => sameBytes(c.subjectDer, below.issuerDer))) {
      if (missing === undefined || seen.length > missing.depth) missing = { depth: seen.length, name: nameText(below.issuer) };
    }
    for (const issuer of named) {
      if (!inDate(issuer, now) || !issuer.isCA || issuer.unreadCritical.length > 0) continue;
      // As the agent's chain check (OpenSSL): an issuer whose key usage is there, even with
      // no bit set, must allow keyCertSign.
      if (issuer.hasKeyUsage && !(issuer.keyUsage & KEY_USAGE_CERT_SIGN)) continue;
      if (issuer.pathLen !== null && cas > issuer.pathLen) continue;
      if (!signedBy(below, issuer)) continue;
      if (isRoot(issuer)) return true;
      if (seen.length < MAX_CHAIN && climb(issuer, cas + 1, [...seen, issuer])) return true;
    }
    return false;
  };
  if (climb(cert, 0, [cert])) return { ok: true };
  return missing ? { ok: false, missingIssuer: missing.name } : { ok: false };
}

/** Whether the certificate chains to a root of the trust set at the time `now` (ms). */
export function chainVerifies(cert, now, trust) {
  return chainCheck(cert, now, trust).ok;
}
