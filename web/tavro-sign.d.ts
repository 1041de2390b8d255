// Type declarations of tavro-sign.js, the page side of the TAVRO DSC Signer agent.

/** The loopback ports the agent may listen on, in the order it takes them. */
export declare const AGENT_PORTS: readonly number[];
/** The value of the agent's "host" member in its /health reply. */
export declare const AGENT_HOST: "tavro-sign";

export declare const ErrorKind: {
  /** The page is not a secure context (plain http, not loopback): serve it over HTTPS. */
  readonly INSECURE_CONTEXT: "insecure-context";
  /** Nothing that answers as the agent is listening on the four ports. */
  readonly NOT_RUNNING: "not-running";
  /** The browser asked the user for its local-network permission and got no answer in time. */
  readonly PERMISSION_PROMPT: "permission-prompt";
  /** The browser's local-network permission for this page is denied. */
  readonly PERMISSION_DENIED: "permission-denied";
  /** The page is in a frame without allow="loopback-network": the portal's markup must give it. */
  readonly FRAME_NOT_ALLOWED: "frame-not-allowed";
  /** Something answers on a port but the page may not read it: the agent does not allow this
   *  site, or another program holds the port. */
  readonly NOT_ALLOWED_OR_PORT_TAKEN: "not-allowed-or-port-taken";
  /** The agent is older than `minVersion`, or lacks a capability asked for. */
  readonly UPDATE_REQUIRED: "update-required";
  /** A time limit was reached; `operation` says which call's. */
  readonly TIMEOUT: "timeout";
  /** The agent stopped, or the request was cancelled, before anything was signed. */
  readonly WITHDRAWN: "withdrawn";
  /** No certificate may sign (listCertificates with requireEligible); `rejected` says why. */
  readonly NO_CERTIFICATE: "no-certificate";
  /** No certificate with that thumbprint is in the store. */
  readonly CERTIFICATE_NOT_FOUND: "certificate-not-found";
  /** The thumbprint is not 40 hexadecimal digits; nothing was sent. */
  readonly INVALID_THUMBPRINT: "invalid-thumbprint";
  /** The user cancelled the PIN dialog. */
  readonly PIN_CANCELLED: "pin-cancelled";
  /** A wrong PIN; `pinTries` says when few or one try remain. */
  readonly PIN_INCORRECT: "pin-incorrect";
  /** The token's PIN is locked. */
  readonly PIN_LOCKED: "pin-locked";
  /** The token or its certificate went away. */
  readonly TOKEN_REMOVED: "token-removed";
  /** The token declined or failed to sign for another reason. */
  readonly TOKEN_FAILED: "token-failed";
  /** The agent returned a certificate other than the one asked for; nothing was returned. */
  readonly CERTIFICATE_MISMATCH: "certificate-mismatch";
  /** Any other refusal or a reply the page cannot use. */
  readonly AGENT_ERROR: "agent-error";
};
export type ErrorKindValue = (typeof ErrorKind)[keyof typeof ErrorKind];

/** Time limits in milliseconds used where a call names none. */
export declare const DEFAULT_LIMITS: Readonly<{ probe: 3000; prompt: 60000; list: 10000; sign: 120000 }>;

/** The keys of the word tables: the error kinds, their variants and "reason:<agent text>". */
export type TextKey =
  | ErrorKindValue
  | "not-running-asked"
  | "permission-prompt-firefox"
  | "permission-denied-firefox"
  | "agent-error-busy"
  | "no-certificate-rejected"
  | "pin-incorrect-final"
  | "pin-incorrect-low"
  | `reason:${string}`;

/** A portal's own words: a text, or a function of the error's details giving one. */
export type Messages = Partial<Record<TextKey, string | ((details: ErrorDetails) => string)>>;

export interface Words {
  /** "en" (the default) or "hi"; an unknown language falls back to English. */
  lang?: string;
  messages?: Messages;
}

/** The built-in word tables. */
export declare const TEXTS: Readonly<Record<"en" | "hi", Readonly<Record<string, string>>>>;

/** The words for a key in the options' language, after the portal's own `messages`. */
export declare function textFor(key: TextKey, options?: Words, details?: ErrorDetails): string;
/** A certificate's refusal reason in plain words; an unknown reason is returned as it is. */
export declare function reasonText(reason: string, options?: Words): string;

export interface ErrorDetails {
  status?: number;
  agentMessage?: string;
  cause?: unknown;
  rejected?: RejectedCertificate[];
  operation?: "find" | "list" | "sign" | "";
  agentVersion?: string;
  missingCapabilities?: string[];
  pinTries?: "final" | "low" | "";
  installUrl?: string;
  supportText?: string;
  /** Whose words name the browser's switches and prompt. */
  browser?: "chromium" | "firefox";
  /** For "not-running": the browser may be showing its local-network prompt. */
  asked?: boolean;
}

export declare class TavroSignError extends Error {
  constructor(kind: ErrorKindValue, details?: ErrorDetails, words?: Words);
  readonly name: "TavroSignError";
  /** What went wrong; `message` says it in plain words for the user. */
  readonly kind: ErrorKindValue;
  /** The HTTP status of the agent's reply; 0 when there was none. */
  readonly status: number;
  /** The agent's own error text; empty when it sent none. */
  readonly agentMessage: string;
  /** For "no-certificate": the certificates that may not sign, with their reasons. */
  readonly rejected: RejectedCertificate[];
  /** For "timeout": the call whose limit was reached. */
  readonly operation: "find" | "list" | "sign" | "";
  /** For "update-required": the agent's version and the capabilities it lacks. */
  readonly agentVersion: string;
  readonly missingCapabilities: string[];
  /** For "pin-incorrect": "final" when one try remains, "low" when few do. */
  readonly pinTries: "final" | "low" | "";
  /** The portal's link to get the signer and its support text, as findAgent was given them; the
   *  support text also ends the message of every kind that sends the person to someone. */
  readonly installUrl: string;
  readonly supportText: string;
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
  /** The signing certificate, DER; its SHA-1 is `thumbprint`. */
  certificate: Uint8Array;
  signatureBase64: string;
  certificateBase64: string;
  /** The thumbprint asked for, in lower case. */
  thumbprint: string;
}

export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

/** What every call takes: a signal that cancels it, and a time limit in milliseconds. */
export interface CallOptions {
  signal?: AbortSignal;
  timeout?: number;
}

export interface AgentOptions extends Words {
  /** Default limits of the agent's calls, in milliseconds. */
  listTimeout?: number;
  signTimeout?: number;
  /** Your "get the signer" link (carried by every error) and help text (it ends the message of
   *  each kind that sends the person to someone: not-running, update-required, insecure-context,
   *  frame-not-allowed, not-allowed-or-port-taken, invalid-thumbprint, agent-error). */
  installUrl?: string;
  supportText?: string;
}

export interface FindOptions extends AgentOptions, CallOptions {
  /** The ports to probe, lowest first (default AGENT_PORTS). */
  ports?: readonly number[];
  /** Per-port limit of a probe (default 3000). */
  timeout?: number;
  /** How long to wait for the user's answer to the browser's local-network prompt (default 60000). */
  promptTimeout?: number;
  /** The oldest agent version the page works with, e.g. "1.1.0". */
  minVersion?: string;
  /** Capabilities the agent must report in /health, e.g. ["sign"]. */
  capabilities?: string[];
}

export interface SignOptions extends CallOptions {
  /** Free text for the agent's log (e.g. "invoice 42"). */
  context?: string;
}

export declare class TavroAgent {
  constructor(url: string, port: number, health: Health, options?: AgentOptions);
  /** e.g. "http://127.0.0.1:13913" */
  readonly url: string;
  readonly port: number;
  readonly health: Health;
  readonly version: string;
  listCertificates(options?: CallOptions & { requireEligible?: boolean }): Promise<CertificateList>;
  /** Signs a 32-byte digest (bytes, 64 hexadecimal digits or Base64; RangeError or TypeError for
   *  anything else) with the certificate of that thumbprint (40 hexadecimal digits, either case;
   *  anything else rejects with "invalid-thumbprint" before any request). */
  signDigest(digest: Bytes | string, thumbprint: string, options?: SignOptions): Promise<SignedDigest>;
  signDigest(digest: Bytes | string, thumbprint: string, context?: string, options?: CallOptions): Promise<SignedDigest>;
  /** Signs the SHA-256 of the text's UTF-8 bytes. */
  signText(text: string, thumbprint: string, options?: SignOptions): Promise<SignedDigest>;
  signText(text: string, thumbprint: string, context?: string, options?: CallOptions): Promise<SignedDigest>;
}

/** Probes the four ports at once; resolves with the lowest that answers as the agent. */
export declare function findAgent(options?: FindOptions): Promise<TavroAgent>;

export interface WaitOptions extends FindOptions {
  /** How often to look again for a signer started meanwhile, in ms (default 3000). */
  interval?: number;
  /** For how long to look again, in ms (default 120000); a permission change counts at any time. */
  limit?: number;
  /** Hears each new failure while waiting (e.g. "permission-denied" after the person blocks). */
  onError?: (error: TavroSignError) => void;
}

/**
 * After findAgent() failed in a way the person can fix (not-running, permission-prompt,
 * permission-denied, timeout, not-allowed-or-port-taken), resolves with the agent once it can
 * be reached: at once when the browser's permission changes, and by looking again every
 * `interval` for `limit`. Rejects at once for a failure no person can fix.
 */
export declare function waitForAgent(options?: WaitOptions): Promise<TavroAgent>;

/** "granted", "denied" or "prompt"; null when the browser knows no local-network permission. */
export declare function localNetworkPermission(): Promise<PermissionState | null>;

/** The 32 bytes of a digest given as bytes, 64 hexadecimal digits or Base64. */
export declare function digestBytes(digest: Bytes | string): Uint8Array;

/** The SHA-1 of a DER certificate as 40 lower-case hexadecimal digits. */
export declare function thumbprintOf(certificate: Bytes | string): Promise<string>;

/** One DER element: its tag, its start, and where its content starts and ends. */
export declare function derElement(
  der: Uint8Array,
  offset: number,
  limit?: number,
): { tag: number; offset: number; start: number; end: number };

/** The SubjectPublicKeyInfo element of a DER certificate; throws on malformed DER. */
export declare function subjectPublicKeyInfo(certificate: Bytes | string): Uint8Array;

/**
 * True when the signature is the certificate's RSA PKCS#1 v1.5 SHA-1 signature over the
 * digest and, when a thumbprint is given, the certificate's SHA-1 is that thumbprint.
 */
export declare function verifySignature(signed: {
  digest: Bytes | string;
  signature: Bytes | string;
  certificate: Bytes | string;
  thumbprint?: string;
}): Promise<boolean>;

export declare function bytesToBase64(bytes: Uint8Array): string;
export declare function base64ToBytes(text: string): Uint8Array;
