// tavro-sign.js: the page side of the TAVRO DSC Signer agent. Finds the agent on the
// loopback ports, lists the user's certificates, has a digest signed, checks the signature
// in the page with WebCrypto, and turns every failure into one error type whose `kind`
// tells the page what to say to its user. An ES module without dependencies.

/** The loopback ports the agent may listen on, in the order it takes them. */
export const AGENT_PORTS = Object.freeze([13913, 13914, 13915, 13916]);

/** The value of the agent's "host" member in its /health reply. */
export const AGENT_HOST = "tavro-sign";

/** The `kind` values of TavroSignError. */
export const ErrorKind = Object.freeze({
  NOT_RUNNING: "not-running",
  PERMISSION_DENIED: "permission-denied",
  PERMISSION_PROMPT: "permission-prompt",
  ORIGIN_NOT_ALLOWED: "origin-not-allowed",
  NO_CERTIFICATE: "no-certificate",
  CERTIFICATE_NOT_FOUND: "certificate-not-found",
  TOKEN_FAILED: "token-failed",
  AGENT_ERROR: "agent-error",
});

// What a page can tell its user for each kind.
const plainWords = {
  [ErrorKind.NOT_RUNNING]:
    "The TAVRO DSC Signer is not running or cannot be reached on this computer. Start it and try again.",
  [ErrorKind.PERMISSION_DENIED]:
    "The browser does not let this page reach apps on this device. Allow local network access for this site in the browser's site settings.",
  [ErrorKind.PERMISSION_PROMPT]:
    "The browser has to ask whether this page may reach apps on this device. Allow it when asked, then try again.",
  [ErrorKind.ORIGIN_NOT_ALLOWED]:
    "The TAVRO DSC Signer does not accept requests from this website.",
  [ErrorKind.NO_CERTIFICATE]:
    "No certificate that may sign was found. Insert your DSC token and try again.",
  [ErrorKind.CERTIFICATE_NOT_FOUND]:
    "The chosen certificate is no longer available. Check that the token is inserted, then choose the certificate again.",
  [ErrorKind.TOKEN_FAILED]:
    "The token declined or failed to sign (a wrong or cancelled PIN, or the token was removed).",
  [ErrorKind.AGENT_ERROR]: "The TAVRO DSC Signer reported an error.",
};

/** The one error type of this module. */
export class TavroSignError extends Error {
  /**
   * @param {string} kind one of ErrorKind
   * @param {{status?: number, agentMessage?: string, cause?: unknown, rejected?: object[]}} [details]
   */
  constructor(kind, details = {}) {
    super(plainWords[kind] ?? plainWords[ErrorKind.AGENT_ERROR], { cause: details.cause });
    this.name = "TavroSignError";
    this.kind = kind;
    // The HTTP status of the agent's reply, 0 when there was no reply.
    this.status = details.status ?? 0;
    // The agent's own error text, empty when it sent none.
    this.agentMessage = details.agentMessage ?? "";
    // For NO_CERTIFICATE: the certificates that may not sign, each with its reason.
    this.rejected = details.rejected ?? [];
  }
}

// Every request names the loopback address space (Chrome's Local Network Access); other
// browsers ignore the member.
function loopbackInit(init = {}) {
  return { ...init, targetAddressSpace: "loopback" };
}

function agentUrl(port) {
  return `http://127.0.0.1:${port}`;
}

/**
 * The browser's local-network permission for this page: "granted", "denied" or "prompt",
 * or null when the browser knows no such permission.
 */
export async function localNetworkPermission() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== "function") return null;
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      const status = await permissions.query({ name });
      if (status && typeof status.state === "string") return status.state;
    } catch {
      // A browser that does not know this name: try the next one.
    }
  }
  return null;
}

function pageIsOnLoopback() {
  const host = globalThis.location?.hostname ?? "";
  return host === "localhost" || host === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(host);
}

// True when something answers HTTP on the port even though the page may not read it: a
// no-cors request succeeds with an opaque reply where a CORS refusal made the normal one fail.
async function answersOpaquely(url, timeoutMs) {
  try {
    await fetch(`${url}/health`, loopbackInit({ mode: "no-cors", signal: AbortSignal.timeout(timeoutMs) }));
    return true;
  } catch {
    return false;
  }
}

// Why no reply could be read from the agent at these addresses.
async function unreachableError(urls, cause, timeoutMs) {
  const permission = await localNetworkPermission();
  if (permission === "denied") return new TavroSignError(ErrorKind.PERMISSION_DENIED, { cause });
  for (const url of urls) {
    if (await answersOpaquely(url, timeoutMs)) {
      return new TavroSignError(ErrorKind.ORIGIN_NOT_ALLOWED, { cause });
    }
  }
  if (permission === "prompt" && !pageIsOnLoopback()) {
    return new TavroSignError(ErrorKind.PERMISSION_PROMPT, { cause });
  }
  return new TavroSignError(ErrorKind.NOT_RUNNING, { cause });
}

// The error for a reply the agent sent with a status other than 200.
function replyError(status, agentMessage) {
  let kind = ErrorKind.AGENT_ERROR;
  if (status === 403 && agentMessage === "missing or disallowed Origin") {
    kind = ErrorKind.ORIGIN_NOT_ALLOWED;
  } else if (status === 404 && agentMessage !== "") {
    kind = ErrorKind.CERTIFICATE_NOT_FOUND;
  } else if (status === 502 && agentMessage.startsWith("the token declined or failed to sign")) {
    kind = ErrorKind.TOKEN_FAILED;
  }
  return new TavroSignError(kind, { status, agentMessage });
}

async function readJson(response) {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

/**
 * Finds the agent: asks /health on each port in order and takes the first that answers as
 * the agent. Rejects with a TavroSignError when none does.
 * @param {{ports?: number[], timeoutMs?: number}} [options]
 */
export async function findAgent(options = {}) {
  const ports = options.ports ?? AGENT_PORTS;
  const timeoutMs = options.timeoutMs ?? 1000;
  const silent = [];
  let lastCause;
  for (const port of ports) {
    const url = agentUrl(port);
    let response;
    try {
      response = await fetch(`${url}/health`, loopbackInit({ signal: AbortSignal.timeout(timeoutMs) }));
    } catch (cause) {
      silent.push(url);
      lastCause = cause;
      continue;
    }
    const health = await readJson(response);
    if (response.ok && health?.host === AGENT_HOST) return new TavroAgent(url, port, health, timeoutMs);
    // Another program on this port: not the agent.
  }
  if (silent.length === 0) throw new TavroSignError(ErrorKind.NOT_RUNNING);
  throw await unreachableError(silent, lastCause, timeoutMs);
}

function toBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === "string") return base64ToBytes(value);
  throw new TypeError("expected bytes or a Base64 text");
}

/** Standard Base64 (with padding) of the bytes. */
export function bytesToBase64(bytes) {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

/** The bytes of a standard Base64 text; throws on a malformed one. */
export function base64ToBytes(text) {
  const binary = atob(text.replace(/[\r\n]/g, ""));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The agent found by findAgent(): its address, its /health reply, and its operations. */
export class TavroAgent {
  constructor(url, port, health, timeoutMs = 1000) {
    /** e.g. "http://127.0.0.1:13913" */
    this.url = url;
    this.port = port;
    /** The /health reply: version, backend, capabilities and autostart. */
    this.health = health;
    // The time limit of the probe that tells why a request found no agent.
    this.timeoutMs = timeoutMs;
  }

  get version() {
    return this.health?.version ?? "";
  }

  async #post(path, body) {
    const headers = { "X-Tavro-Sign": "1" };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    let response;
    try {
      response = await fetch(
        `${this.url}${path}`,
        loopbackInit({ method: "POST", headers, body: body === undefined ? undefined : JSON.stringify(body) }),
      );
    } catch (cause) {
      throw await unreachableError([this.url], cause, this.timeoutMs);
    }
    const payload = await readJson(response);
    if (response.status !== 200) {
      throw replyError(response.status, typeof payload?.error === "string" ? payload.error : "");
    }
    if (payload === null || typeof payload !== "object") {
      throw new TavroSignError(ErrorKind.AGENT_ERROR, { status: response.status, agentMessage: "" });
    }
    return payload;
  }

  /**
   * The certificates that may sign and the ones that may not (each with its "reason").
   * With requireEligible, rejects with NO_CERTIFICATE (carrying the rejected ones) when
   * none may sign.
   * @param {{requireEligible?: boolean}} [options]
   */
  async listCertificates(options = {}) {
    const list = await this.#post("/certificates");
    const certificates = Array.isArray(list.certificates) ? list.certificates : [];
    const rejected = Array.isArray(list.rejected) ? list.rejected : [];
    if (options.requireEligible && certificates.length === 0) {
      throw new TavroSignError(ErrorKind.NO_CERTIFICATE, { rejected });
    }
    return { certificates, rejected };
  }

  /**
   * Has the agent sign a 32-byte digest with the certificate of that thumbprint. The context
   * is free text for the agent's log.
   */
  async signDigest(digest, thumbprint, context = "") {
    const digestBytes = toBytes(digest);
    if (digestBytes.length !== 32) throw new RangeError("the digest must be 32 bytes (a SHA-256)");
    const reply = await this.#post("/sign", { digest: toHex(digestBytes), thumbprint, context });
    if (typeof reply.signature !== "string" || typeof reply.certificate !== "string") {
      throw new TavroSignError(ErrorKind.AGENT_ERROR, { status: 200 });
    }
    return {
      digest: digestBytes,
      signature: base64ToBytes(reply.signature),
      certificate: base64ToBytes(reply.certificate),
      signatureBase64: reply.signature,
      certificateBase64: reply.certificate,
      thumbprint: reply.thumbprint ?? thumbprint,
    };
  }

  /** Signs the SHA-256 of the text's UTF-8 bytes. */
  async signText(text, thumbprint, context = "") {
    const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
    return this.signDigest(new Uint8Array(digest), thumbprint, context);
  }
}

// One DER element at `offset`: its tag and where its content starts and ends.
function readElement(der, offset, limit) {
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

function expect(element, tag, what) {
  if (element.tag !== tag) throw new Error(`DER: expected ${what}`);
  return element;
}

/**
 * The SubjectPublicKeyInfo (its whole DER element) of an X.509 certificate in DER, as a
 * view into the given bytes. Throws on a certificate that is not well formed up to there.
 */
export function subjectPublicKeyInfo(certificate) {
  const der = toBytes(certificate);
  const cert = expect(readElement(der, 0, der.length), 0x30, "the certificate SEQUENCE");
  if (cert.end !== der.length) throw new Error("DER: bytes after the certificate");
  const tbs = expect(readElement(der, cert.start, cert.end), 0x30, "the tbsCertificate SEQUENCE");
  let next = readElement(der, tbs.start, tbs.end);
  if (next.tag === 0xa0) next = readElement(der, next.end, tbs.end); // [0] version
  expect(next, 0x02, "the serial number");
  // signature algorithm, issuer, validity, subject: four SEQUENCEs skipped
  for (const what of ["the signature algorithm", "the issuer", "the validity", "the subject"]) {
    next = expect(readElement(der, next.end, tbs.end), 0x30, what);
  }
  const spki = expect(readElement(der, next.end, tbs.end), 0x30, "the SubjectPublicKeyInfo");
  return der.subarray(spki.offset, spki.end);
}

/**
 * Checks in the page that the signature is the certificate's RSA PKCS#1 v1.5 signature with
 * SHA-1 over the 32 digest bytes. Takes what signDigest/signText returned (or the same members
 * as bytes or Base64). Resolves true or false; false also for a certificate it cannot read or
 * a key that is not RSA.
 * @param {{digest: Uint8Array|string, signature: Uint8Array|string, certificate: Uint8Array|string}} signed
 */
export async function verifySignature({ digest, signature, certificate }) {
  try {
    const spki = subjectPublicKeyInfo(certificate);
    const key = await crypto.subtle.importKey(
      "spki",
      spki,
      { name: "RSASSA-PKCS1-v1_5", hash: "SHA-1" },
      false,
      ["verify"],
    );
    return await crypto.subtle.verify("RSASSA-PKCS1-v1_5", key, toBytes(signature), toBytes(digest));
  } catch {
    return false;
  }
}
