// The page's own check of what the agent returned: the certificate's thumbprint and the RSA
// PKCS#1 v1.5 signature with SHA-1 over the 32 digest bytes, with WebCrypto.
import { digestBytes, subjectPublicKeyInfo, toBytes, toHex } from "./bytes.js";

/** @typedef {import("../tavro-sign.js").Bytes} Bytes */

/**
 * The thumbprint of a DER certificate: its SHA-1 as 40 lower-case hexadecimal digits.
 * @param {Bytes | string} certificate
 * @returns {Promise<string>}
 */
export async function thumbprintOf(certificate) {
  return toHex(new Uint8Array(await crypto.subtle.digest("SHA-1", /** @type {BufferSource} */ (toBytes(certificate)))));
}

/**
 * Checks in the page that the signature is the certificate's RSA PKCS#1 v1.5 signature with
 * SHA-1 over the 32 digest bytes and, when a thumbprint is given (signDigest's result carries
 * the one asked for), that the certificate's SHA-1 is that thumbprint. Takes what
 * signDigest/signText returned (or the same members as bytes or Base64). Resolves true or
 * false; false also for a certificate it cannot read or a key that is not RSA. A page's
 * check is for its user; the portal's server must check again (tavro-sign/server).
 * @param {{digest: Bytes | string, signature: Bytes | string, certificate: Bytes | string, thumbprint?: string}} signed
 * @returns {Promise<boolean>}
 */
export async function verifySignature({ digest, signature, certificate, thumbprint }) {
  try {
    if (thumbprint !== undefined && (await thumbprintOf(certificate)) !== String(thumbprint).toLowerCase()) {
      return false;
    }
    const spki = subjectPublicKeyInfo(certificate);
    const key = await crypto.subtle.importKey(
      "spki",
      /** @type {BufferSource} */ (spki),
      { name: "RSASSA-PKCS1-v1_5", hash: "SHA-1" },
      false,
      ["verify"],
    );
    const bytes = /** @type {(value: Uint8Array) => BufferSource} */ ((value) => value);
    return await crypto.subtle.verify("RSASSA-PKCS1-v1_5", key, bytes(toBytes(signature)), bytes(digestBytes(digest)));
  } catch {
    return false;
  }
}
