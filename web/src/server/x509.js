// Reading X.509 certificates on the portal's server: the fields the description and the chain
// check use (names with their string types, validity, key usage, basic constraints, critical
// extensions), read from the DER as the agent reads them, beside Node's X509Certificate.
import { X509Certificate } from "node:crypto";
import { derElement } from "../bytes.js";
import { KEY_USAGE_BITS } from "../generated/words.js";

export const OID = Object.freeze({
  commonName: "2.5.4.3",
  country: "2.5.4.6",
  organization: "2.5.4.10",
  keyUsage: "2.5.29.15",
  basicConstraints: "2.5.29.19",
  rsaEncryption: "1.2.840.113549.1.1.1",
});

export const KEY_USAGE_DIGITAL_SIGNATURE = 1 << KEY_USAGE_BITS.digitalSignature;
export const KEY_USAGE_CERT_SIGN = 1 << KEY_USAGE_BITS.keyCertSign;

// Critical extensions a chain may carry: the ones this check reads or that do not restrict a
// path. Any other critical extension (name constraints, policy constraints...) refuses it.
const UNDERSTOOD_CRITICAL = new Set([
  OID.basicConstraints,
  OID.keyUsage,
  "2.5.29.37", // extended key usage: any usage is accepted
  "2.5.29.17", // subject alternative name
  "2.5.29.32", // certificate policies: no explicit policy is required
]);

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
  const first = parts.shift() ?? 0;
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

// An instant in ms since 1970 from its parts; years below 100 stay what they are (Date.UTC
// would read them as 1900-1999).
function utc(year, month, day, hour, minute, second) {
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(hour, minute, second, 0);
  return date.getTime();
}

function parseTime(der, element) {
  const text = utf8.decode(der.subarray(element.start, element.end));
  let m;
  if (element.tag === 0x17 && (m = /^(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)Z$/.exec(text))) {
    const yy = Number(m[1]);
    return utc(yy < 50 ? 2000 + yy : 1900 + yy, +m[2], +m[3], +m[4], +m[5], +m[6]);
  }
  if (element.tag === 0x18 && (m = /^(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)Z$/.exec(text))) {
    return utc(+m[1], +m[2], +m[3], +m[4], +m[5], +m[6]);
  }
  throw new Error("x509: malformed time");
}

// The key-usage bits as the agent reads them: bit n (the first content byte's high bit being
// bit 0) is 1 << n, for the first 16 bits; padding bits that are set refuse the certificate.
function keyUsageBits(der, element) {
  const content = der.subarray(element.start, element.end);
  if (content.length === 0 || content[0] > 7 || (content.length === 1 && content[0] !== 0)) {
    throw new Error("x509: malformed key usage");
  }
  const unused = content[0];
  if (content.length > 1 && (content[content.length - 1] & ((1 << unused) - 1)) !== 0) {
    throw new Error("x509: key usage padding bits set");
  }
  let usage = 0;
  for (let bit = 0; bit < 16; bit++) {
    const byte = content[1 + (bit >> 3)];
    if (byte !== undefined && byte & (0x80 >> (bit & 7))) usage |= 1 << bit;
  }
  return usage;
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
      cert.keyUsage = keyUsageBits(der, want(inner, 0x03, "a key usage"));
      cert.hasKeyUsage = true;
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
  const der = certificateBytes(input)[0] ?? new Uint8Array(0);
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
    hasKeyUsage: false,
    isCA: false,
    pathLen: null,
    unreadCritical: [],
  };
  for (const extra of fields.slice(i)) if (extra.tag === 0xa3) parseExtensions(der, extra, cert);
  return cert;
}

/** Base64 text (blanks ignored) or bytes, as a Buffer of its own. */
export function bytesOf(value) {
  if (typeof value === "string") return Buffer.from(value.replace(/\s+/g, ""), "base64");
  return Buffer.from(ArrayBuffer.isView(value) ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength) : value);
}

/**
 * The DER of every certificate in the input: a PEM text with any number of CERTIFICATE blocks
 * (a CA's bundle), one Base64 text, or DER bytes.
 */
export function certificateBytes(input) {
  if (typeof input !== "string") {
    const view = ArrayBuffer.isView(input) ? new Uint8Array(input.buffer, input.byteOffset, input.byteLength) : new Uint8Array(input);
    return [new Uint8Array(view)];
  }
  const blocks = [...input.matchAll(/-----BEGIN CERTIFICATE-----([\s\S]*?)-----END CERTIFICATE-----/g)];
  const texts = blocks.length > 0 ? blocks.map((b) => b[1]) : [input];
  return texts.map((text) => new Uint8Array(Buffer.from(text.replace(/\s+/g, ""), "base64")));
}

/** Whether `now` (ms) lies within the certificate's validity, both ends included. */
export const inDate = (cert, now) => now >= cert.notBefore && now <= cert.notAfter;
