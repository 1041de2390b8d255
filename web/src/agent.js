// The agent found by findAgent(): its calls (/certificates and /sign) with their time limits
// and cancelling, and every reply that is not a success turned into a TavroSignError.
import { ErrorKind, errorOf } from "./errors.js";
import { base64ToBytes, digestBytes, toHex } from "./bytes.js";
import { thumbprintOf } from "./verify.js";
import { limitSignal, loopbackInit, readJson, settingsOf, throwIfAborted } from "./limits.js";
import { answersOpaquely, browserName, localNetworkPermission, pageIsOnLoopback } from "./browser.js";

/** @typedef {import("../tavro-sign.js").Health} Health */
/** @typedef {import("../tavro-sign.js").AgentOptions} AgentOptions */
/** @typedef {import("../tavro-sign.js").CallOptions} CallOptions */
/** @typedef {import("../tavro-sign.js").SignOptions} SignOptions */
/** @typedef {import("../tavro-sign.js").SignedDigest} SignedDigest */
/** @typedef {import("../tavro-sign.js").CertificateList} CertificateList */
/** @typedef {import("../tavro-sign.js").Bytes} Bytes */
/** @typedef {ReturnType<typeof settingsOf>} Settings */

/** The agent's answer to a /sign that was withdrawn before anything was signed. */
const WITHDRAWN_TEXT = "the request was withdrawn";
const THUMBPRINT = /^[0-9a-f]{40}$/;

/**
 * The kind of a token failure, read from the agent's text ("the token declined or failed
 * to sign: ..."): the PKCS#11 store's own words and return-value names, and the Windows
 * store's NCryptSignHash statuses (smart-card and CNG codes).
 * @param {string} agentMessage
 */
function tokenFailure(agentMessage) {
  const text = agentMessage.toLowerCase();
  /** @param {string[]} needles */
  const has = (...needles) => needles.some((n) => text.includes(n));
  if (has("pin is locked", "pin is now locked", "ckr_pin_locked", "0x8010006c")) return { kind: ErrorKind.PIN_LOCKED };
  if (has("pin entry was cancelled", "ckr_function_canceled", "0x8010006e", "0x800704c7", "0x80090036")) {
    return { kind: ErrorKind.PIN_CANCELLED };
  }
  if (has("wrong pin", "ckr_pin_incorrect", "ckr_pin_invalid", "ckr_pin_len_range", "0x8010006b")) {
    const pinTries = has("one try remains") ? "final" : has("few tries remain") ? "low" : "";
    return { kind: ErrorKind.PIN_INCORRECT, pinTries };
  }
  if (
    has(
      "ckr_device_removed",
      "ckr_token_not_present",
      "ckr_session_handle_invalid",
      "ckr_slot_id_invalid",
      "0x8010000c",
      "0x80100069",
      "0x80090016",
    )
  ) {
    return { kind: ErrorKind.TOKEN_REMOVED };
  }
  return { kind: ErrorKind.TOKEN_FAILED };
}

/**
 * The error for a reply the agent sent with a status other than 200. Every refusal of the
 * agent is JSON {"error": "..."}; a body that is not (another program, an older agent) leaves
 * agentMessage empty.
 * @param {Settings} settings
 * @param {number} status
 * @param {string} agentMessage
 */
function replyError(settings, status, agentMessage) {
  if (status === 404 && agentMessage !== "") {
    return errorOf(settings, ErrorKind.CERTIFICATE_NOT_FOUND, { status, agentMessage });
  }
  if (status === 503 && agentMessage === WITHDRAWN_TEXT) {
    return errorOf(settings, ErrorKind.WITHDRAWN, { status, agentMessage });
  }
  if (status === 502 && agentMessage.startsWith("the token declined or failed to sign")) {
    const { kind, pinTries } = tokenFailure(agentMessage);
    return errorOf(settings, kind, { status, agentMessage, pinTries: /** @type {any} */ (pinTries) });
  }
  return errorOf(settings, ErrorKind.AGENT_ERROR, { status, agentMessage });
}

/** The agent found by findAgent(): its address, its /health reply, and its operations. */
export class TavroAgent {
  /** @type {Settings} */
  #settings;

  /**
   * @param {string} url e.g. "http://127.0.0.1:13913"
   * @param {number} port
   * @param {Health} health the /health reply
   * @param {AgentOptions & Record<string, any>} [options] the defaults of its calls: listTimeout,
   *   signTimeout, lang, messages, installUrl, supportText (findAgent passes its own options)
   */
  constructor(url, port, health, options = {}) {
    this.url = url;
    this.port = port;
    this.health = health ?? /** @type {Health} */ ({});
    // findAgent's own signal and per-port limit are not the later calls'.
    const { signal, timeout, ...defaults } = options;
    this.#settings = settingsOf({}, defaults);
  }

  /** The agent's version, e.g. "1.1.2". */
  get version() {
    return typeof this.health.version === "string" ? this.health.version : "";
  }

  /**
   * @param {string} path
   * @param {object | undefined} body
   * @param {Settings} settings
   * @param {"list" | "sign"} operation
   * @param {number | undefined} timeout
   */
  async #post(path, body, settings, operation, timeout) {
    const { signal } = settings;
    throwIfAborted(signal);
    const limit = limitSignal(signal, timeout ?? settings[`${operation}Timeout`] ?? settings.limits[operation]);
    /** @type {Record<string, string>} */
    const headers = { "X-Tavro-Sign": "1" };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    let response;
    let payload;
    try {
      response = await fetch(
        `${this.url}${path}`,
        loopbackInit({
          method: "POST",
          headers,
          body: body === undefined ? undefined : JSON.stringify(body),
          signal: limit.signal,
        }),
      );
      payload = await readJson(response);
    } catch (cause) {
      throwIfAborted(signal);
      if (limit.timedOut) throw errorOf(settings, ErrorKind.TIMEOUT, { cause, operation });
      throw await this.#unreachable(settings, cause);
    } finally {
      limit.done();
    }
    throwIfAborted(signal);
    if (limit.timedOut) throw errorOf(settings, ErrorKind.TIMEOUT, { operation });
    if (response.status !== 200) {
      throw replyError(settings, response.status, typeof payload?.error === "string" ? payload.error : "");
    }
    if (payload === null || typeof payload !== "object") {
      throw errorOf(settings, ErrorKind.AGENT_ERROR, { status: response.status });
    }
    return payload;
  }

  /**
   * Why a request to the agent found no readable reply.
   * @param {Settings} settings
   * @param {unknown} cause
   */
  async #unreachable(settings, cause) {
    const permission = await localNetworkPermission();
    if (permission === "denied" && !pageIsOnLoopback()) {
      return errorOf(settings, ErrorKind.PERMISSION_DENIED, { cause, browser: browserName() });
    }
    if (await answersOpaquely(this.url, settings.limits.probe, settings.signal)) {
      return errorOf(settings, ErrorKind.NOT_ALLOWED_OR_PORT_TAKEN, { cause });
    }
    return errorOf(settings, ErrorKind.NOT_RUNNING, { cause });
  }

  /**
   * The certificates that may sign and the ones that may not (each with its "reason").
   * With requireEligible, rejects with NO_CERTIFICATE (carrying the rejected ones) when
   * none may sign.
   * @param {CallOptions & {requireEligible?: boolean}} [options]
   * @returns {Promise<CertificateList>}
   */
  async listCertificates(options = {}) {
    const settings = settingsOf(this.#settings, options);
    const list = await this.#post("/certificates", undefined, settings, "list", options.timeout);
    const certificates = Array.isArray(list.certificates) ? list.certificates : [];
    const rejected = Array.isArray(list.rejected) ? list.rejected : [];
    if (options.requireEligible && certificates.length === 0) {
      throw errorOf(settings, ErrorKind.NO_CERTIFICATE, { rejected });
    }
    return { certificates, rejected };
  }

  /**
   * Has the agent sign a 32-byte digest (bytes, 64 hexadecimal digits or Base64) with the
   * certificate of that thumbprint (40 hexadecimal digits, either case), and checks that the
   * certificate it used is that one. The third argument is the context (free text for the
   * agent's log) or the options {context, signal, timeout}.
   * @param {Bytes | string} digest
   * @param {string} thumbprint
   * @param {string | SignOptions} [context]
   * @param {CallOptions} [options]
   * @returns {Promise<SignedDigest>}
   */
  async signDigest(digest, thumbprint, context = "", options = {}) {
    if (typeof context === "object" && context !== null) {
      options = context;
      context = context.context ?? "";
    }
    const bytes = digestBytes(digest);
    const settings = settingsOf(this.#settings, options);
    // The agent compares thumbprints byte for byte with its own lower-case ones.
    const wanted = typeof thumbprint === "string" ? thumbprint.trim().toLowerCase() : "";
    if (!THUMBPRINT.test(wanted)) throw errorOf(settings, ErrorKind.INVALID_THUMBPRINT);
    const reply = await this.#post(
      "/sign",
      { digest: toHex(bytes), thumbprint: wanted, context: String(context ?? "") },
      settings,
      "sign",
      options.timeout,
    );
    if (typeof reply.signature !== "string" || typeof reply.certificate !== "string") {
      throw errorOf(settings, ErrorKind.AGENT_ERROR, { status: 200 });
    }
    let signature;
    let certificate;
    try {
      signature = base64ToBytes(reply.signature);
      certificate = base64ToBytes(reply.certificate);
    } catch (cause) {
      throw errorOf(settings, ErrorKind.AGENT_ERROR, { status: 200, cause });
    }
    if ((await thumbprintOf(certificate)) !== wanted) {
      throw errorOf(settings, ErrorKind.CERTIFICATE_MISMATCH, { status: 200 });
    }
    return {
      digest: bytes,
      signature,
      certificate,
      signatureBase64: reply.signature,
      certificateBase64: reply.certificate,
      thumbprint: wanted,
    };
  }

  /**
   * Signs the SHA-256 of the text's UTF-8 bytes; arguments after the text as signDigest's.
   * @param {string} text
   * @param {string} thumbprint
   * @param {string | SignOptions} [context]
   * @param {CallOptions} [options]
   * @returns {Promise<SignedDigest>}
   */
  async signText(text, thumbprint, context = "", options = {}) {
    const digest = await crypto.subtle.digest("SHA-256", /** @type {BufferSource} */ (new TextEncoder().encode(text)));
    return this.signDigest(new Uint8Array(digest), thumbprint, context, options);
  }
}
