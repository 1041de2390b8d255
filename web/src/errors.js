// The one error type of the package: TavroSignError, whose `kind` tells the page what went
// wrong and whose `message` says it to the person in their language.
import { messageFor } from "./texts.js";

/** @typedef {import("../tavro-sign.js").ErrorKindValue} ErrorKindValue */
/** @typedef {import("../tavro-sign.js").ErrorDetails} ErrorDetails */
/** @typedef {import("../tavro-sign.js").Words} Words */
/** @typedef {import("../tavro-sign.js").TextKey} TextKey */

/** The `kind` values of TavroSignError. */
export const ErrorKind = Object.freeze({
  INSECURE_CONTEXT: "insecure-context",
  NOT_RUNNING: "not-running",
  PERMISSION_PROMPT: "permission-prompt",
  PERMISSION_DENIED: "permission-denied",
  FRAME_NOT_ALLOWED: "frame-not-allowed",
  NOT_ALLOWED_OR_PORT_TAKEN: "not-allowed-or-port-taken",
  UPDATE_REQUIRED: "update-required",
  TIMEOUT: "timeout",
  WITHDRAWN: "withdrawn",
  NO_CERTIFICATE: "no-certificate",
  CERTIFICATE_NOT_FOUND: "certificate-not-found",
  INVALID_THUMBPRINT: "invalid-thumbprint",
  PIN_CANCELLED: "pin-cancelled",
  PIN_INCORRECT: "pin-incorrect",
  PIN_LOCKED: "pin-locked",
  TOKEN_REMOVED: "token-removed",
  TOKEN_FAILED: "token-failed",
  CERTIFICATE_MISMATCH: "certificate-mismatch",
  AGENT_ERROR: "agent-error",
});

/**
 * The table key of an error: its kind, or one of the kind's variants.
 * @param {string} kind
 * @param {ErrorDetails} details
 * @returns {TextKey}
 */
function textKey(kind, details) {
  const firefox = details.browser === "firefox";
  switch (kind) {
    case ErrorKind.NO_CERTIFICATE:
      return (details.rejected?.length ?? 0) > 0 ? "no-certificate-rejected" : kind;
    case ErrorKind.PIN_INCORRECT:
      return details.pinTries ? `pin-incorrect-${details.pinTries}` : kind;
    case ErrorKind.NOT_RUNNING:
      return details.asked ? "not-running-asked" : kind;
    case ErrorKind.PERMISSION_PROMPT:
    case ErrorKind.PERMISSION_DENIED:
      return firefox ? `${kind}-firefox` : kind;
    case ErrorKind.AGENT_ERROR:
      return details.status === 503 ? "agent-error-busy" : kind;
    default:
      return /** @type {ErrorKindValue} */ (kind);
  }
}

/** The one error type of this module: `kind` to switch on, `message` to show. */
export class TavroSignError extends Error {
  /** @type {"TavroSignError"} */
  name = "TavroSignError";

  /**
   * @param {ErrorKindValue} kind one of ErrorKind
   * @param {ErrorDetails} [details]
   * @param {Words} [words]
   */
  constructor(kind, details = {}, words = {}) {
    super(messageFor(kind, textKey(kind, details), words, details), { cause: details.cause });
    this.kind = kind;
    // The HTTP status of the agent's reply, 0 when there was none.
    this.status = details.status ?? 0;
    // The agent's own error text, empty when it sent none.
    this.agentMessage = details.agentMessage ?? "";
    // NO_CERTIFICATE: the certificates that may not sign, each with its "reason".
    this.rejected = details.rejected ?? [];
    // TIMEOUT: the call whose limit was reached ("find", "list" or "sign").
    this.operation = details.operation ?? "";
    // UPDATE_REQUIRED (and whenever known): the agent's version, and the capabilities it lacks.
    this.agentVersion = details.agentVersion ?? "";
    this.missingCapabilities = details.missingCapabilities ?? [];
    // PIN_INCORRECT: "final" when one try remains, "low" when few do, else "".
    this.pinTries = details.pinTries ?? "";
    // The portal's "get the signer" link and support text, as findAgent was given them.
    this.installUrl = details.installUrl ?? "";
    this.supportText = details.supportText ?? "";
  }
}

/**
 * An error of this kind with the settings' words, link and support text.
 * @param {Words & {installUrl?: string, supportText?: string} & Record<string, any>} settings
 * @param {ErrorKindValue} kind
 * @param {ErrorDetails} [details]
 */
export function errorOf(settings, kind, details = {}) {
  return new TavroSignError(kind, { installUrl: settings.installUrl, supportText: settings.supportText, ...details }, settings);
}
