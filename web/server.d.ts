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

/** A trust set of your own (PEM, Base64 or DER); with `pins`, every root must be pinned. */
export declare function makeTrust(set: {
  roots?: (Bytes | string)[];
  intermediates?: (Bytes | string)[];
  pins?: string[];
}): Trust;

/** The CCA India 2022 trust set shipped in the package (the agent's), root pinned. */
export declare function ccaIndiaTrust(): Trust;

/** Whether the certificate chains to a root of `trust` at the time `now` (ms since 1970). */
export declare function chainVerifies(certificate: ParsedCertificate, now: number, trust: Trust): boolean;

/** A distinguished name's text as the agent prints it. */
export declare function nameText(attributes: { oid: string; value: string; valid: boolean }[]): string;

/** The agent's description of the certificate, as its /certificates listing gives it. */
export declare function describeCertificate(
  certificate: ParsedCertificate | Bytes | string,
  options?: { now?: number | Date; trust?: Trust; hasPrivateKey?: boolean },
): CertificateInfo;

/** The agent's eligibility rules; `requireChainVerified` defaults to true here. */
export declare function eligible(
  info: CertificateInfo,
  options?: { requireChainVerified?: boolean },
): { eligible: boolean; reason: string };

export type ServerCheck =
  | { ok: true; reason: ""; certificate: CertificateInfo }
  | { ok: false; reason: string; certificate: CertificateInfo | null };

/**
 * Checks, on the server, a signature the page sent: against the digest the server computed
 * itself, the thumbprint the user chose, the certificate's chain to the CCA India trust set
 * and the agent's eligibility rules.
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
