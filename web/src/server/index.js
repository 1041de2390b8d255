// tavro-sign/server: the portal's own check of a signature made through the TAVRO DSC
// Signer, for Node 18 and later, with Node's crypto only. A page's check serves its user; the
// server must check again, since the page and the agent run on the user's computer.
//
// It checks that the signature is the certificate's RSA PKCS#1 v1.5 signature with SHA-1 over
// the 32 digest bytes, that the certificate is the one asked for (its SHA-1 is the
// thumbprint), and that the certificate may sign by the agent's own rules and reason texts,
// with its chain verified to the CCA India 2022 trust set shipped in this package, extended
// with the portal's own CA certificates. It also turns the agent's answer into a standard
// CMS SignedData. Built by build.mjs into dist/server.js.
import { verify as verifySignatureBytes, constants } from "node:crypto";
import { digestBytes } from "../bytes.js";
import { OID, bytesOf, parseCertificate } from "./x509.js";
import { REASONS, describeWithChain, eligible } from "./describe.js";
import { ccaIndiaTrust } from "./trust.js";

export { REASONS, describeCertificate, eligible } from "./describe.js";
export { nameText } from "./names.js";
export { parseCertificate } from "./x509.js";
export { ccaIndiaTrust, chainVerifies, extendTrust, makeTrust } from "./trust.js";
export { cmsSignedData } from "./cms.js";

/** @param {unknown} error */
const errorText = (error) => (error instanceof Error ? error.message : String(error));

// The certificate's RSA public key, or the reason it cannot be used.
function rsaKeyOf(cert) {
  let key;
  try {
    key = cert.x509.publicKey;
  } catch (error) {
    return { reason: `the certificate's public key cannot be read: ${errorText(error)}` };
  }
  if (cert.keyAlgorithm !== OID.rsaEncryption || key.asymmetricKeyType !== "rsa") {
    return { reason: "signing certificate is not RSA" };
  }
  if ((key.asymmetricKeyDetails?.modulusLength ?? 0) < 1024) {
    return { reason: "the certificate's RSA key is shorter than 1024 bits" };
  }
  return { key };
}

/**
 * Checks a signature returned by the agent, on the portal's server. `digest` is the SHA-256
 * the server computed itself from its own copy of the signed text (bytes, 64 hexadecimal
 * digits or Base64); `signature` and `certificate` are what the page sent (Base64 or bytes);
 * `thumbprint` is the certificate the user chose.
 *
 * Returns {ok: true, certificate} or {ok: false, reason, certificate}: `certificate` is the
 * description (null when it cannot be read). It never throws for what the page sent.
 * `requireChainVerified` (default true) is the agent's strict rule; false lets a certificate
 * that only looks like an Indian one pass, which no server should accept for a real signature.
 * @param {Parameters<typeof import("../../server.js").verifySignedDigest>[0]} input
 * @returns {import("../../server.js").ServerCheck}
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
    return { ok: false, reason: errorText(error), certificate: null };
  }
  let cert;
  let described;
  try {
    cert = parseCertificate(bytesOf(certificate));
    described = describeWithChain(cert, { now, trust, hasPrivateKey: true });
  } catch (error) {
    return { ok: false, reason: `the certificate cannot be read: ${errorText(error)}`, certificate: null };
  }
  const { info, chain } = described;
  if (typeof thumbprint !== "string" || info.thumbprint !== thumbprint.trim().toLowerCase()) {
    return { ok: false, reason: "the certificate is not the one asked for (its thumbprint differs)", certificate: info };
  }
  const { key, reason } = rsaKeyOf(cert);
  if (!key) return { ok: false, reason: reason ?? "", certificate: info };
  let verified = false;
  try {
    verified = verifySignatureBytes("sha1", digestValue, { key, padding: constants.RSA_PKCS1_PADDING }, bytesOf(signature));
  } catch {
    verified = false;
  }
  if (!verified) return { ok: false, reason: "the signature does not verify against the certificate", certificate: info };
  const verdict = eligible(info, { requireChainVerified });
  if (!verdict.eligible) {
    if (verdict.reason === REASONS.noChain && chain.missingIssuer !== undefined) {
      return {
        ok: false,
        reason: `${REASONS.noChain}: its issuer "${chain.missingIssuer}" is not among the CA certificates this check holds (add them with ccaIndiaTrust({ intermediates }))`,
        certificate: info,
      };
    }
    return { ok: false, reason: verdict.reason, certificate: info };
  }
  return { ok: true, reason: "", certificate: info };
}
