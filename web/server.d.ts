// Type declarations of tavro-sign/server: the portal's own check of a signature (Node 18+).
import type { CertificateInfo } from "./tavro-sign.js";

export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

/** The agent's reason texts for certificates that may not sign. */
export declare const REASONS: Readonly<{
  noPrivateKey: string;
  notInDate: string;
  noDigitalSignature: string;
  isCA: string;
  noChain: string;
  notIndian: string;
}>;

/** A certificate read once (opaque to callers). */
export interface ParsedCertificate {
  readonly der: Uint8Array;
}

export interface Trust {
  readonly roots: readonly ParsedCertificate[];
  readonly intermediates: readonly ParsedCertificate[];
}

/** Reads a certificate from DER bytes, PEM text or Base64; throws on a malformed one. */
export declare function parseCertificate(certificate: Bytes | string): ParsedCertificate;

/** Certificates: PEM texts (each may hold several, as a CA's bundle does), Base64 or DER. */
export type Certificates = readonly (Bytes | string)[];

/** A trust set of your own; with `pins`, every root must be pinned. */
export declare function makeTrust(set: { roots?: Certificates; intermediates?: Certificates; pins?: string[] }): Trust;

/** The trust set with further intermediate CA certificates; its roots stay as they are. */
export declare function extendTrust(trust: Trust, intermediates?: Certificates): Trust;

/**
 * The CCA India 2022 trust set shipped in the package (the agent's), root pinned; with
 * `intermediates`, extended with your Certifying Authorities' CA certificates.
 */
export declare function ccaIndiaTrust(options?: { intermediates?: Certificates }): Trust;

/** Whether the certificate chains to a root of `trust` at the time `now` (ms since 1970). */
export declare function chainVerifies(certificate: ParsedCertificate, now: number, trust: Trust): boolean;

/** A distinguished name's text as the agent prints it. */
export declare function nameText(attributes: { oid: string; value: string; valid: boolean }[]): string;

/** The agent's description of the certificate, as its /certificates listing gives it. */
export declare function describeCertificate(
  certificate: ParsedCertificate | Bytes | string,
  options?: { now?: number | Date; trust?: Trust; hasPrivateKey?: boolean },
): CertificateInfo;

/**
 * The agent's eligibility rules; `requireChainVerified` defaults to true here, and the
 * private-key rule (the agent's alone: a server holds no keys) applies only with
 * `checkPrivateKey: true`.
 */
export declare function eligible(
  info: CertificateInfo,
  options?: { requireChainVerified?: boolean; checkPrivateKey?: boolean },
): { eligible: boolean; reason: string };

export type ServerCheck =
  | { ok: true; reason: ""; certificate: CertificateInfo }
  | { ok: false; reason: string; certificate: CertificateInfo | null };

/**
 * The agent's signature as a standard CMS SignedData (the 32 digest bytes as its content,
 * SHA-1, no signed attributes, the signing certificate included): DER bytes and PEM text.
 * It packs, it does not judge: check with verifySignedDigest first.
 */
export declare function cmsSignedData(signed: {
  digest: Bytes | string;
  signature: Bytes | string;
  certificate: Bytes | string;
}): { der: Uint8Array; pem: string };

/**
 * Checks, on the server, a signature the page sent: against the digest the server computed
 * itself, the thumbprint the user chose, the certificate's chain to the CCA India trust set
 * and the agent's eligibility rules. Never throws for what the page sent.
 */
export declare function verifySignedDigest(input: {
  digest: Bytes | string;
  signature: Bytes | string;
  certificate: Bytes | string;
  thumbprint: string;
  now?: number | Date;
  trust?: Trust;
  requireChainVerified?: boolean;
}): ServerCheck;
