// The agent's description of a certificate, on the portal's server: the distinguished-name
// texts, the Indian-CA name heuristic (with the agent's own keywords), the flags of its
// /certificates listing, and its eligibility rules with its reason texts.
import { createHash } from "node:crypto";
import { CA_NAME_KEYWORDS, CCA_NAMES, REASONS as REASON_WORDS } from "../generated/words.js";
import { KEY_USAGE_DIGITAL_SIGNATURE, OID, inDate, parseCertificate } from "./x509.js";
import { nameText } from "./names.js";
import { ccaIndiaTrust, chainCheck } from "./trust.js";

/** The eligibility rules' reasons, as the agent words them (keyed noPrivateKey, notInDate...). */
export const REASONS = /** @type {typeof import("../../server.js").REASONS} */ (
  Object.freeze(Object.fromEntries(REASON_WORDS.map((r) => [r.key, r.agent])))
);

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
  return CCA_NAMES.some((name) => issuer.includes(name));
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


/**
 * The agent's description of a certificate (the members of its /certificates listing) at the
 * time `now`, with the chain judged against `trust` (the shipped CCA set by default).
 * `hasPrivateKey` is the agent's report for a certificate on a token; a server has no keys,
 * so it is false unless given.
 */
/**
 * @param {any} certificate
 * @param {{now?: number | Date, trust?: import("../../server.js").Trust, hasPrivateKey?: boolean}} [options]
 */
export function describeCertificate(certificate, options = {}) {
  return describeWithChain(certificate, options).info;
}

/**
 * The description, and the chain check's finding (for the server's reason).
 * @param {any} certificate
 * @param {{now?: number | Date, trust?: import("../../server.js").Trust, hasPrivateKey?: boolean}} [options]
 */
export function describeWithChain(certificate, { now = Date.now(), trust = ccaIndiaTrust(), hasPrivateKey = false } = {}) {
  const cert = certificate?.x509 ? certificate : parseCertificate(certificate);
  const time = now instanceof Date ? now.getTime() : now;
  const subject = nameText(cert.subject);
  const issuer = nameText(cert.issuer);
  const chain = chainCheck(cert, time, trust);
  const info = {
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
    chainVerified: chain.ok,
    isCa: cert.isCA,
  };
  return { info, chain };
}

/**
 * The agent's eligibility rules: whether a described certificate may sign, and why not. The
 * private-key rule is the agent's alone (a token holds the key, a server never does): it
 * applies only with `checkPrivateKey: true`.
 */
/**
 * @param {import("../../tavro-sign.js").CertificateInfo} info
 * @param {{requireChainVerified?: boolean, checkPrivateKey?: boolean}} [options]
 */
export function eligible(info, { requireChainVerified = true, checkPrivateKey = false } = {}) {
  if (checkPrivateKey && !info.hasPrivateKey) return { eligible: false, reason: REASONS.noPrivateKey };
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
