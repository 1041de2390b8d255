// tavro-sign/server: the portal's own check of a signature made through the TAVRO DSC
// Signer, for Node 18 and later, with Node's crypto only. A page's check serves its user; the
// server must check again, since the page and the agent run on the user's computer.
//
// It checks that the signature is the certificate's RSA PKCS#1 v1.5 signature with SHA-1 over
// the 32 digest bytes, that the certificate is the one asked for (its SHA-1 is the
// thumbprint), and that the certificate may sign by the agent's own rules and reason texts,
// with its chain verified to the CCA India 2022 trust set shipped in this package (the
// certificates the agent embeds, the root pinned by its SHA-256 as the agent pins it).
//
// Node's crypto has no certificate path validation, so the chain is built and checked here:
// issuer and subject names equal byte for byte, each signature verified with the issuer's
// key, every certificate within its dates at the given time, issuers marked as CAs with
// keyCertSign where they state a key usage, path-length limits, no critical extension left
// unread, and the path ending at a certificate of the trust set. Extended key usage is not
// required, as in the agent.
import { X509Certificate, createHash, verify as verifySignatureBytes, constants } from "node:crypto";
import { derElement, digestBytes } from "./tavro-sign.js";
import { CCA_ROOTS, CCA_INTERMEDIATES, CCA_ROOT_PINS } from "./dist/cca-trust.js";

// The eligibility rules' reasons, as the agent words them.
export const REASONS = Object.freeze({
  noPrivateKey: "no private key is available for this certificate",
  notInDate: "this certificate is expired or not yet valid",
  noDigitalSignature: "this certificate cannot be used for signing (no digitalSignature key usage)",
  isCA: "this is a Certifying Authority certificate, not a Digital Signature Certificate",
  noChain: "this certificate does not chain to a recognised CCA-India root",
  notIndian: "this does not look like a CCA-India Digital Signature Certificate",
});

const OID = {
  commonName: "2.5.4.3",
  country: "2.5.4.6",
  organization: "2.5.4.10",
  keyUsage: "2.5.29.15",
  basicConstraints: "2.5.29.19",
  rsaEncryption: "1.2.840.113549.1.1.1",
};

// Critical extensions a chain may carry: the ones this check reads or that do not restrict a
// path. Any other critical extension (name constraints, policy constraints...) refuses it.
const UNDERSTOOD_CRITICAL = new Set([
  OID.basicConstraints,
  OID.keyUsage,
  "2.5.29.37", // extended key usage: any usage is accepted
  "2.5.29.17", // subject alternative name
  "2.5.29.32", // certificate policies: no explicit policy is required
]);

const KEY_USAGE_DIGITAL_SIGNATURE = 0x80;
const KEY_USAGE_CERT_SIGN = 0x04;
const MAX_CHAIN = 8;

// ---- DER reading ---------------------------------------------------------------------------

function children(der, element) {
  const out = [];
  for (let at = element.start; at < element.end; ) {
    const child = derElement(der, at, element.end);
    out.push(child);
    at = child.end;
  }
  return out;
}

function want(element, tag, what) {
  if (element?.tag !== tag) throw new Error(`x509: expected ${what}`);
  return element;
}

function oidText(bytes) {
  if (bytes.length === 0) throw new Error("x509: empty object identifier");
  const parts = [];
  let value = 0;
  for (const b of bytes) {
    value = value * 128 + (b & 0x7f);
    if (!(b & 0x80)) {
      parts.push(value);
      value = 0;
    }
  }
  const first = parts.shift();
  const head = first < 80 ? [Math.floor(first / 40), first % 40] : [2, first - 80];
  return [...head, ...parts].join(".");
}

const utf8 = new TextDecoder("utf-8");
const utf8Strict = new TextDecoder("utf-8", { fatal: true });

function isPrintable(c) {
  return /[A-Za-z0-9 '()+,\-./:=?*&]/.test(String.fromCharCode(c));
}

// The text of a name's attribute value: the six string types of directory names, as the
// agent reads them. `raw` is kept unless the bytes are valid UTF-8 (a T61String may not be).
function attributeText(bytes, tag) {
  const check = (ok, type) => {
    if (!ok) throw new Error(`asn1: invalid ${type}`);
  };
  switch (tag) {
    case 0x0c: // UTF8String
      try {
        return { text: utf8Strict.decode(bytes), valid: true };
      } catch {
        throw new Error("asn1: invalid UTF8String");
      }
    case 0x13: // PrintableString
      check(bytes.every(isPrintable), "PrintableString");
      return { text: utf8.decode(bytes), valid: true };
    case 0x16: // IA5String
      check(bytes.every((c) => c < 0x80), "IA5String");
      return { text: utf8.decode(bytes), valid: true };
    case 0x12: // NumericString
      check(bytes.every((c) => c === 0x20 || (c >= 0x30 && c <= 0x39)), "NumericString");
      return { text: utf8.decode(bytes), valid: true };
    case 0x14: {
      // T61String: kept byte for byte; not necessarily UTF-8
      let valid = true;
      try {
        utf8Strict.decode(bytes);
      } catch {
        valid = false;
      }
      return { text: utf8.decode(bytes), valid };
    }
    case 0x1e: {
      // BMPString
      check(bytes.length % 2 === 0, "BMPString");
      let text = "";
      for (let i = 0; i < bytes.length; i += 2) text += String.fromCharCode((bytes[i] << 8) | bytes[i + 1]);
      return { text: utf8.decode(new TextEncoder().encode(text)), valid: true };
    }
    default:
      throw new Error(`asn1: unsupported string type 0x${tag.toString(16)}`);
  }
}

function parseName(der, element) {
  const attributes = [];
  for (const set of children(der, element)) {
    want(set, 0x31, "a relative distinguished name");
    for (const atv of children(der, set)) {
      want(atv, 0x30, "an attribute");
      const [type, value, extra] = children(der, atv);
      want(type, 0x06, "an attribute type");
      if (!value || extra) throw new Error("x509: malformed attribute");
      const { text, valid } = attributeText(der.subarray(value.start, value.end), value.tag);
      attributes.push({ oid: oidText(der.subarray(type.start, type.end)), value: text, valid });
    }
  }
  return attributes;
}

function parseTime(der, element) {
  const text = utf8.decode(der.subarray(element.start, element.end));
  let m;
  if (element.tag === 0x17 && (m = /^(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)Z$/.exec(text))) {
    const yy = Number(m[1]);
    return Date.UTC(yy < 50 ? 2000 + yy : 1900 + yy, m[2] - 1, m[3], m[4], m[5], m[6]);
  }
  if (element.tag === 0x18 && (m = /^(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)Z$/.exec(text))) {
    return Date.UTC(Number(m[1]), m[2] - 1, m[3], m[4], m[5], m[6]);
  }
  throw new Error("x509: malformed time");
}

function bitString(der, element) {
  // The first content byte counts the unused bits; the key-usage bits we read sit in the first byte.
  return element.end - element.start > 1 ? der[element.start + 1] : 0;
}

function parseExtensions(der, element, cert) {
  for (const ext of children(der, want(children(der, element)[0], 0x30, "extensions"))) {
    const parts = children(der, want(ext, 0x30, "an extension"));
    const oid = oidText(der.subarray(parts[0].start, parts[0].end));
    let critical = false;
    let value = parts[1];
    if (value.tag === 0x01) {
      critical = der[value.start] !== 0;
      value = parts[2];
    }
    want(value, 0x04, "an extension value");
    const inner = derElement(der, value.start, value.end);
    if (oid === OID.keyUsage) {
      cert.keyUsage = bitString(der, want(inner, 0x03, "a key usage"));
    } else if (oid === OID.basicConstraints) {
      for (const field of children(der, want(inner, 0x30, "basic constraints"))) {
        if (field.tag === 0x01) cert.isCA = der[field.start] !== 0;
        if (field.tag === 0x02) {
          let n = 0;
          for (let i = field.start; i < field.end; i++) n = n * 256 + der[i];
          cert.pathLen = n;
        }
      }
    }
    if (critical && !UNDERSTOOD_CRITICAL.has(oid)) cert.unreadCritical.push(oid);
  }
}

/** A certificate read once: its DER, the fields the checks use and Node's X509Certificate. */
export function parseCertificate(input) {
  const der = new Uint8Array(typeof input === "string" ? pemOrBase64(input) : input);
  const top = want(derElement(der, 0), 0x30, "the certificate");
  if (top.end !== der.length) throw new Error("x509: bytes after the certificate");
  const [tbs] = children(der, top);
  const fields = children(der, want(tbs, 0x30, "the tbsCertificate"));
  let i = fields[0]?.tag === 0xa0 ? 1 : 0;
  const serial = want(fields[i++], 0x02, "the serial number");
  want(fields[i++], 0x30, "the signature algorithm");
  const issuer = want(fields[i++], 0x30, "the issuer");
  const validity = children(der, want(fields[i++], 0x30, "the validity"));
  const subject = want(fields[i++], 0x30, "the subject");
  const spki = want(fields[i++], 0x30, "the public key");
  const cert = {
    der,
    x509: new X509Certificate(der),
    serial: der.subarray(serial.start, serial.end),
    issuerDer: der.subarray(issuer.offset, issuer.end),
    subjectDer: der.subarray(subject.offset, subject.end),
    issuer: parseName(der, issuer),
    subject: parseName(der, subject),
    notBefore: parseTime(der, validity[0]),
    notAfter: parseTime(der, validity[1]),
    keyAlgorithm: oidText(
      (() => {
        const alg = children(der, children(der, spki)[0])[0];
        return der.subarray(alg.start, alg.end);
      })(),
    ),
    keyUsage: 0,
    isCA: false,
    pathLen: null,
    unreadCritical: [],
  };
  for (const extra of fields.slice(i)) if (extra.tag === 0xa3) parseExtensions(der, extra, cert);
  return cert;
}

function pemOrBase64(text) {
  const pem = /-----BEGIN CERTIFICATE-----([\s\S]*?)-----END CERTIFICATE-----/.exec(text);
  return Buffer.from((pem ? pem[1] : text).replace(/\s+/g, ""), "base64");
}

// ---- Description, as the agent's listing gives it --------------------------------------------

const NAMED_TYPES = [
  ["2.5.4.6", "C", false],
  ["2.5.4.8", "ST", false],
  ["2.5.4.7", "L", false],
  ["2.5.4.9", "STREET", false],
  ["2.5.4.17", "POSTALCODE", false],
  ["2.5.4.10", "O", false],
  ["2.5.4.11", "OU", false],
  ["2.5.4.3", "CN", true],
  ["2.5.4.5", "SERIALNUMBER", true],
];
const namedType = (oid) => NAMED_TYPES.find(([o]) => o === oid);

function escapeValue(value) {
  const chars = [...value];
  return chars
    .map((c, i) => {
      const escape =
        ',+"\\<>;'.includes(c) || (c === " " && (i === 0 || i === chars.length - 1)) || (c === "#" && i === 0);
      return escape ? `\\${c}` : c;
    })
    .join("");
}

function derStringHex(value) {
  const bytes = Buffer.from(value, "utf8");
  const printable = [...bytes].every((c) => /[A-Za-z0-9 '()+,\-./:=?]/.test(String.fromCharCode(c)));
  const n = bytes.length;
  const length = n < 0x80 ? [n] : n < 0x100 ? [0x81, n] : n < 0x10000 ? [0x82, n >> 8, n & 0xff] : [0x83, n >> 16, (n >> 8) & 0xff, n & 0xff];
  return Buffer.from([printable ? 0x13 : 0x0c, ...length, ...bytes]).toString("hex");
}

function member(a) {
  const named = namedType(a.oid);
  if (named) return `${named[1]}=${escapeValue(a.value)}`;
  if (a.valid) return `${a.oid}=#${derStringHex(a.value)}`;
  return `${a.oid}=${escapeValue(a.value)}`;
}

/** A distinguished name as the agent prints it (most specific group first). */
export function nameText(attributes) {
  const groups = attributes.filter((a) => !namedType(a.oid)).map((a) => [a]);
  for (const [oid, , lastOnly] of NAMED_TYPES) {
    let group = attributes.filter((a) => a.oid === oid);
    if (lastOnly) group = group.slice(-1);
    if (group.length === 0 || (lastOnly && group[0].value === "")) continue;
    groups.push(group);
  }
  return groups
    .reverse()
    .map((g) => g.map(member).join("+"))
    .join(",");
}

const CA_NAME_KEYWORDS = [
  "emudhra", "e-mudhra", "(n)code", "ncode", "capricorn", "sify", "safescrypt", "idrbt", "vsign",
  "verasys", "idsign", "id sign", "prodigisign", "xtratrust", "cdac", "c-dac", "nic",
  "national informatics", "protean", "pantasign", "csc e-governance", "rajcomp", "cdsl ventures",
  "signx", "care4sign", "care 4 sign", "speedsign",
];

function wholeWord(text, keyword) {
  const isWord = (c) => c !== undefined && /[a-z0-9]/.test(c);
  for (let at = text.indexOf(keyword); at !== -1; at = text.indexOf(keyword, at + 1)) {
    if (!isWord(text[at - 1]) && !isWord(text[at + keyword.length])) return true;
  }
  return false;
}

function looksLikeIndianCA(cert, issuerText, subjectText) {
  const issuer = issuerText.toLowerCase();
  const countryIN = (name) => name.some((a) => a.oid === OID.country && a.value.toLowerCase() === "in");
  const gate =
    countryIN(cert.issuer) || countryIN(cert.subject) || `${issuer} ${subjectText.toLowerCase()}`.includes("c=in");
  if (!gate) return false;
  if (CA_NAME_KEYWORDS.some((k) => wholeWord(issuer, k))) return true;
  return issuer.includes("cca india") || issuer.includes("cca-india");
}

function timeText(ms) {
  return new Date(ms).toISOString().replace(/\.\d{3}Z$/, "Z");
}

function serialText(bytes) {
  const negative = bytes.length > 0 && (bytes[0] & 0x80) !== 0;
  let value = BigInt(`0x${Buffer.from(bytes).toString("hex") || "0"}`);
  if (negative) value -= 1n << BigInt(bytes.length * 8);
  return value < 0n ? `-${(-value).toString(16)}` : value.toString(16);
}

const inDate = (cert, now) => now >= cert.notBefore && now <= cert.notAfter;
const sameBytes = (a, b) => a.length === b.length && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;

// ---- Trust and chains -----------------------------------------------------------------------

/**
 * A trust set: roots and intermediates (PEM texts, Base64 or DER bytes). With `pins`
 * (SHA-256 fingerprints as lower-case hex), every root must be pinned or the set is refused.
 */
export function makeTrust({ roots = [], intermediates = [], pins } = {}) {
  const rootCerts = roots.map(parseCertificate);
  if (pins) {
    for (const root of rootCerts) {
      const fingerprint = createHash("sha256").update(root.der).digest("hex");
      if (!pins.includes(fingerprint)) {
        const cn = root.subject.filter((a) => a.oid === OID.commonName).at(-1)?.value ?? "";
        throw new Error(`embedded root "${cn}" is not pinned (sha256 ${fingerprint})`);
      }
    }
  }
  return Object.freeze({ roots: rootCerts, intermediates: intermediates.map(parseCertificate) });
}

let ccaTrust;
/** The CCA India 2022 trust set shipped in this package, its root checked against the pin. */
export function ccaIndiaTrust() {
  ccaTrust ??= makeTrust({ roots: CCA_ROOTS, intermediates: CCA_INTERMEDIATES, pins: CCA_ROOT_PINS });
  return ccaTrust;
}

function signedBy(cert, issuer) {
  try {
    return cert.x509.verify(issuer.x509.publicKey);
  } catch {
    return false;
  }
}

/** Whether the certificate chains to a root of the trust set at the time `now` (ms). */
export function chainVerifies(cert, now, trust) {
  if (!trust?.roots?.length) return false;
  if (!inDate(cert, now) || cert.unreadCritical.length > 0) return false;
  const isRoot = (c) => trust.roots.some((r) => sameBytes(r.der, c.der));
  if (isRoot(cert)) return true;
  const candidates = [...trust.roots, ...trust.intermediates];
  const climb = (below, cas, seen) => {
    for (const issuer of candidates) {
      if (seen.includes(issuer) || !sameBytes(issuer.subjectDer, below.issuerDer)) continue;
      if (!inDate(issuer, now) || !issuer.isCA || issuer.unreadCritical.length > 0) continue;
      if (issuer.keyUsage !== 0 && !(issuer.keyUsage & KEY_USAGE_CERT_SIGN)) continue;
      if (issuer.pathLen !== null && cas > issuer.pathLen) continue;
      if (!signedBy(below, issuer)) continue;
      if (isRoot(issuer)) return true;
      if (seen.length < MAX_CHAIN && climb(issuer, cas + 1, [...seen, issuer])) return true;
    }
    return false;
  };
  return climb(cert, 0, [cert]);
}

/**
 * The agent's description of a certificate (the members of its /certificates listing) at the
 * time `now`, with the chain judged against `trust` (the shipped CCA set by default).
 */
export function describeCertificate(certificate, { now = Date.now(), trust = ccaIndiaTrust(), hasPrivateKey = false } = {}) {
  const cert = certificate?.x509 ? certificate : parseCertificate(certificate);
  const time = now instanceof Date ? now.getTime() : now;
  const subject = nameText(cert.subject);
  const issuer = nameText(cert.issuer);
  return {
    thumbprint: createHash("sha1").update(cert.der).digest("hex"),
    subject,
    issuer,
    commonName: cert.subject.filter((a) => a.oid === OID.commonName).at(-1)?.value ?? "",
    organization: cert.subject.find((a) => a.oid === OID.organization)?.value ?? "",
    serialNumber: serialText(cert.serial),
    validFrom: timeText(cert.notBefore),
    validTo: timeText(cert.notAfter),
    hasPrivateKey,
    inDate: inDate(cert, time),
    digitalSignature: cert.keyUsage === 0 || (cert.keyUsage & KEY_USAGE_DIGITAL_SIGNATURE) !== 0,
    looksLikeIndianCa: looksLikeIndianCA(cert, issuer, subject),
    chainVerified: chainVerifies(cert, time, trust),
    isCa: cert.isCA,
  };
}

/** The agent's eligibility rules: whether a described certificate may sign, and why not. */
export function eligible(info, { requireChainVerified = true } = {}) {
  if (!info.hasPrivateKey) return { eligible: false, reason: REASONS.noPrivateKey };
  if (!info.inDate) return { eligible: false, reason: REASONS.notInDate };
  if (!info.digitalSignature) return { eligible: false, reason: REASONS.noDigitalSignature };
  if (info.isCa) return { eligible: false, reason: REASONS.isCA };
  if (requireChainVerified) {
    if (!info.chainVerified) return { eligible: false, reason: REASONS.noChain };
  } else if (!info.chainVerified && !info.looksLikeIndianCa) {
    return { eligible: false, reason: REASONS.notIndian };
  }
  return { eligible: true, reason: "" };
}

function bytesOf(value) {
  if (typeof value === "string") return Buffer.from(value.replace(/\s+/g, ""), "base64");
  return Buffer.from(value.buffer ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength) : value);
}

/**
 * Checks a signature returned by the agent, on the portal's server. `digest` is the SHA-256
 * the server computed itself from its own copy of the signed text (bytes, 64 hexadecimal
 * digits or Base64); `signature` and `certificate` are what the page sent (Base64 or bytes);
 * `thumbprint` is the certificate the user chose.
 *
 * Resolves to {ok: true, certificate} or {ok: false, reason, certificate}: `certificate` is
 * the description (null when it cannot be read). `requireChainVerified` (default true) is
 * the agent's strict rule; false lets a certificate that only looks like an Indian one pass,
 * which no server should accept for a real signature.
 */
export function verifySignedDigest({
  digest,
  signature,
  certificate,
  thumbprint,
  now = Date.now(),
  trust = ccaIndiaTrust(),
  requireChainVerified = true,
}) {
  let digestValue;
  try {
    digestValue = Buffer.from(digestBytes(digest));
  } catch (error) {
    return { ok: false, reason: error.message, certificate: null };
  }
  let cert;
  try {
    cert = parseCertificate(bytesOf(certificate));
  } catch (error) {
    return { ok: false, reason: `the certificate cannot be read: ${error.message}`, certificate: null };
  }
  const info = describeCertificate(cert, { now, trust, hasPrivateKey: true });
  if (typeof thumbprint !== "string" || info.thumbprint !== thumbprint.trim().toLowerCase()) {
    return { ok: false, reason: "the certificate is not the one asked for (its thumbprint differs)", certificate: info };
  }
  const key = cert.x509.publicKey;
  if (cert.keyAlgorithm !== OID.rsaEncryption || key.asymmetricKeyType !== "rsa") {
    return { ok: false, reason: "signing certificate is not RSA", certificate: info };
  }
  if ((key.asymmetricKeyDetails?.modulusLength ?? 0) < 1024) {
    return { ok: false, reason: "the certificate's RSA key is shorter than 1024 bits", certificate: info };
  }
  let verified = false;
  try {
    verified = verifySignatureBytes(
      "sha1",
      digestValue,
      { key, padding: constants.RSA_PKCS1_PADDING },
      bytesOf(signature),
    );
  } catch {
    verified = false;
  }
  if (!verified) return { ok: false, reason: "the signature does not verify against the certificate", certificate: info };
  const verdict = eligible(info, { requireChainVerified });
  if (!verdict.eligible) return { ok: false, reason: verdict.reason, certificate: info };
  return { ok: true, reason: "", certificate: info };
}
