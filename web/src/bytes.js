// Bytes in and out: digests given as bytes, hexadecimal or Base64, the Base64 and hexadecimal
// codecs, and the walk of DER elements that finds a certificate's public key.

/** @typedef {import("../tavro-sign.js").Bytes} Bytes */

const HEX_DIGEST = /^[0-9a-fA-F]{64}$/;

/**
 * The 32 bytes of a digest given as bytes, as 64 hexadecimal digits or as Base64 (with or
 * without padding). Only 32-byte digests are valid, so the forms cannot be mistaken for each
 * other: 64 hexadecimal digits read as Base64 would be 48 bytes. Throws TypeError for a text
 * that is neither, RangeError for another length.
 * @param {Bytes | string} digest
 * @returns {Uint8Array}
 */
export function digestBytes(digest) {
  let bytes;
  if (typeof digest === "string") {
    const text = digest.trim();
    if (HEX_DIGEST.test(text)) {
      bytes = new Uint8Array(32);
      for (let i = 0; i < 32; i++) bytes[i] = Number.parseInt(text.slice(2 * i, 2 * i + 2), 16);
    } else {
      try {
        bytes = base64ToBytes(text);
      } catch {
        throw new TypeError("the digest is neither 64 hexadecimal digits nor Base64");
      }
    }
  } else {
    bytes = toBytes(digest);
  }
  if (bytes.length !== 32) throw new RangeError("the digest must be 32 bytes (a SHA-256)");
  return bytes;
}

/**
 * Bytes as a Uint8Array view (no copy), or the bytes of a Base64 text.
 * @param {Bytes | string} value
 * @returns {Uint8Array}
 */
export function toBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === "string") return base64ToBytes(value);
  throw new TypeError("expected bytes or a Base64 text");
}

/**
 * Standard Base64 (with padding) of the bytes.
 * @param {Uint8Array} bytes
 */
export function bytesToBase64(bytes) {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

/**
 * The bytes of a standard Base64 text, with or without padding; throws on a malformed one.
 * @param {string} text
 */
export function base64ToBytes(text) {
  let clean = String(text).replace(/[\r\n]/g, "");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(clean) || clean.length % 4 === 1) throw new TypeError("malformed Base64");
  if (!clean.endsWith("=")) clean += "=".repeat((4 - (clean.length % 4)) % 4);
  const binary = atob(clean);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** @param {Uint8Array} bytes */
export function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * One DER element at `offset` of `der` (not past `limit`): its tag, where it starts, where
 * its content starts and ends. Throws on a malformed or cut element.
 * @param {Uint8Array} der
 * @param {number} offset
 * @param {number} [limit]
 */
export function derElement(der, offset, limit = der.length) {
  if (offset + 2 > limit) throw new Error("DER: element cut short");
  const tag = der[offset];
  if ((tag & 0x1f) === 0x1f) throw new Error("DER: multi-byte tag");
  let length = der[offset + 1];
  let start = offset + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count === 0) throw new Error("DER: indefinite length");
    if (count > 4) throw new Error("DER: length too long");
    if (start + count > limit) throw new Error("DER: length cut short");
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + der[start + i];
    start += count;
  }
  const end = start + length;
  if (end > limit) throw new Error("DER: content runs past its container");
  return { tag, offset, start, end };
}

/**
 * @template {{tag: number}} T
 * @param {T} element
 * @param {number} tag
 * @param {string} what
 * @returns {T}
 */
function expect(element, tag, what) {
  if (element.tag !== tag) throw new Error(`DER: expected ${what}`);
  return element;
}

/**
 * The SubjectPublicKeyInfo (its whole DER element) of an X.509 certificate in DER, as a
 * view into the given bytes. Throws on a certificate that is not well formed up to there.
 * @param {Bytes | string} certificate
 * @returns {Uint8Array}
 */
export function subjectPublicKeyInfo(certificate) {
  const der = toBytes(certificate);
  const cert = expect(derElement(der, 0, der.length), 0x30, "the certificate SEQUENCE");
  if (cert.end !== der.length) throw new Error("DER: bytes after the certificate");
  const tbs = expect(derElement(der, cert.start, cert.end), 0x30, "the tbsCertificate SEQUENCE");
  let next = derElement(der, tbs.start, tbs.end);
  if (next.tag === 0xa0) next = derElement(der, next.end, tbs.end); // [0] version
  expect(next, 0x02, "the serial number");
  // signature algorithm, issuer, validity, subject: four SEQUENCEs skipped
  for (const what of ["the signature algorithm", "the issuer", "the validity", "the subject"]) {
    next = expect(derElement(der, next.end, tbs.end), 0x30, what);
  }
  const spki = expect(derElement(der, next.end, tbs.end), 0x30, "the SubjectPublicKeyInfo");
  return der.subarray(spki.offset, spki.end);
}
