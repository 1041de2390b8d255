// Type declarations of tavro-sign.js, the page side of the TAVRO DSC Signer agent.

/** The loopback ports the agent may listen on, in the order it takes them. */
export declare const AGENT_PORTS: readonly number[];
/** The value of the agent's "host" member in its /health reply. */
export declare const AGENT_HOST: "tavro-sign";

export declare const ErrorKind: {
  /** No agent answers on this computer (or it cannot be reached). */
  readonly NOT_RUNNING: "not-running";
  /** The browser's local-network permission for this page is denied. */
  readonly PERMISSION_DENIED: "permission-denied";
  /** The browser has still to ask the user for its local-network permission. */
  readonly PERMISSION_PROMPT: "permission-prompt";
  /** The agent does not accept this page's origin. */
  readonly ORIGIN_NOT_ALLOWED: "origin-not-allowed";
  /** No certificate may sign (listCertificates with requireEligible). */
  readonly NO_CERTIFICATE: "no-certificate";
  /** No certificate with that thumbprint is in the store. */
  readonly CERTIFICATE_NOT_FOUND: "certificate-not-found";
  /** The token declined or failed to sign. */
  readonly TOKEN_FAILED: "token-failed";
  /** Any other refusal or a reply the page cannot use. */
  readonly AGENT_ERROR: "agent-error";
};
export type ErrorKindValue = (typeof ErrorKind)[keyof typeof ErrorKind];

export declare class TavroSignError extends Error {
  constructor(
    kind: ErrorKindValue,
    details?: { status?: number; agentMessage?: string; cause?: unknown; rejected?: RejectedCertificate[] },
  );
  readonly name: "TavroSignError";
  /** What went wrong; `message` says it in plain words for the user. */
  readonly kind: ErrorKindValue;
  /** The HTTP status of the agent's reply; 0 when there was none. */
  readonly status: number;
  /** The agent's own error text; empty when it sent none. */
  readonly agentMessage: string;
  /** For "no-certificate": the certificates that may not sign, with their reasons. */
  readonly rejected: RejectedCertificate[];
}

export interface AutostartState {
  configured: boolean;
  method?: string;
  disabled?: boolean;
  repaired?: boolean;
  detail?: string;
}

export interface Health {
  ok: boolean;
  host: "tavro-sign";
  version: string;
  backend: string;
  capabilities: string[];
  autostart?: AutostartState;
}

export interface CertificateInfo {
  thumbprint: string;
  subject: string;
  issuer: string;
  commonName: string;
  organization: string;
  serialNumber: string;
  validFrom: string;
  validTo: string;
  hasPrivateKey: boolean;
  inDate: boolean;
  digitalSignature: boolean;
  looksLikeIndianCa: boolean;
  chainVerified: boolean;
  isCa: boolean;
}

export interface RejectedCertificate extends CertificateInfo {
  reason: string;
}

export interface CertificateList {
  certificates: CertificateInfo[];
  rejected: RejectedCertificate[];
}

export interface SignedDigest {
  /** The 32 bytes that were signed. */
  digest: Uint8Array;
  signature: Uint8Array;
  /** The signing certificate, DER. */
  certificate: Uint8Array;
  signatureBase64: string;
  certificateBase64: string;
  thumbprint: string;
}

export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

export declare class TavroAgent {
  constructor(url: string, port: number, health: Health, timeoutMs?: number);
  /** e.g. "http://127.0.0.1:13913" */
  readonly url: string;
  readonly port: number;
  readonly health: Health;
  readonly timeoutMs: number;
  readonly version: string;
  listCertificates(options?: { requireEligible?: boolean }): Promise<CertificateList>;
  /** Signs a 32-byte digest (bytes or Base64); throws RangeError for another length. */
  signDigest(digest: Bytes | string, thumbprint: string, context?: string): Promise<SignedDigest>;
  /** Signs the SHA-256 of the text's UTF-8 bytes. */
  signText(text: string, thumbprint: string, context?: string): Promise<SignedDigest>;
}

/** Asks /health on each port in order; rejects with a TavroSignError when no agent answers. */
export declare function findAgent(options?: { ports?: readonly number[]; timeoutMs?: number }): Promise<TavroAgent>;

/** "granted", "denied" or "prompt"; null when the browser knows no local-network permission. */
export declare function localNetworkPermission(): Promise<PermissionState | null>;

/** The SubjectPublicKeyInfo element of a DER certificate; throws on malformed DER. */
export declare function subjectPublicKeyInfo(certificate: Bytes | string): Uint8Array;

/** True when the signature is the certificate's RSA PKCS#1 v1.5 SHA-1 signature over the digest. */
export declare function verifySignature(signed: {
  digest: Bytes | string;
  signature: Bytes | string;
  certificate: Bytes | string;
}): Promise<boolean>;

export declare function bytesToBase64(bytes: Uint8Array): string;
export declare function base64ToBytes(text: string): Uint8Array;
