// tavro-sign.js: the page side of the TAVRO DSC Signer agent. Finds the agent on the
// loopback ports, lists the user's certificates, has a digest signed, checks the signature
// in the page with WebCrypto, and turns every failure into one error type whose `kind`
// tells the page what to say to its user, in English or Hindi. An ES module without
// dependencies; every call takes {signal, timeout}.

/** The loopback ports the agent may listen on, in the order it takes them. */
export const AGENT_PORTS = Object.freeze([13913, 13914, 13915, 13916]);

/** The value of the agent's "host" member in its /health reply. */
export const AGENT_HOST = "tavro-sign";

/** The `kind` values of TavroSignError. */
export const ErrorKind = Object.freeze({
  INSECURE_CONTEXT: "insecure-context",
  NOT_RUNNING: "not-running",
  PERMISSION_PROMPT: "permission-prompt",
  PERMISSION_DENIED: "permission-denied",
  NOT_ALLOWED_OR_PORT_TAKEN: "not-allowed-or-port-taken",
  UPDATE_REQUIRED: "update-required",
  TIMEOUT: "timeout",
  NO_CERTIFICATE: "no-certificate",
  CERTIFICATE_NOT_FOUND: "certificate-not-found",
  PIN_CANCELLED: "pin-cancelled",
  PIN_INCORRECT: "pin-incorrect",
  PIN_LOCKED: "pin-locked",
  TOKEN_REMOVED: "token-removed",
  TOKEN_FAILED: "token-failed",
  CERTIFICATE_MISMATCH: "certificate-mismatch",
  AGENT_ERROR: "agent-error",
});

/** Time limits in milliseconds, used where a call names none. */
export const DEFAULT_LIMITS = Object.freeze({
  // per port, for one /health probe
  probe: 3000,
  // how long discovery waits for the user to answer the browser's local-network prompt
  prompt: 60000,
  list: 10000,
  // a person may be typing a PIN
  sign: 120000,
});

// The words shown to a user, one table per language. Keys are the error kinds, a few
// variants of them, and the agent's reason texts for certificates that may not sign
// (prefixed "reason:"). {version} stands for the agent's version.
const en = {
  "insecure-context":
    "This page cannot reach the TAVRO DSC Signer because it was not opened over a secure connection (HTTPS). Please tell the website's support team.",
  "not-running": "The TAVRO DSC Signer is not running on this computer. Start it (or install it), then try again.",
  "permission-prompt":
    "Your browser is asking whether this page may use apps on this device. Choose \u201cAllow\u201d, then try again.",
  "permission-denied":
    "Your browser blocks this page from using apps on this device. In the browser's site settings, allow this site to use apps and services on this device (local network access), then try again.",
  "not-allowed-or-port-taken":
    "A program on this computer answered, but this page may not talk to it: either the TAVRO DSC Signer does not allow this website, or another program is using the signer's port. Ask your administrator to allow this website in the signer, or close the other program.",
  "update-required":
    "This page needs a newer TAVRO DSC Signer (this computer has version {version}). Please install the latest version.",
  timeout: "The TAVRO DSC Signer did not answer in time. Try again; if it keeps happening, restart the signer.",
  "no-certificate": "No Digital Signature Certificate was found. Insert your DSC token, then try again.",
  "no-certificate-rejected":
    "Your certificates were found, but none of them can sign here. The reason is given under each one.",
  "certificate-not-found":
    "The chosen certificate is no longer available. Check that your token is inserted, then choose the certificate again.",
  "pin-cancelled": "Signing was cancelled: the PIN was not entered.",
  "pin-incorrect": "The PIN was wrong. Try again with the correct PIN.",
  "pin-incorrect-final": "The PIN was wrong. Only one try remains before the token locks.",
  "pin-incorrect-low": "The PIN was wrong. Only a few tries remain before the token locks.",
  "pin-locked":
    "The token's PIN is locked after too many wrong tries. Unlock it with the token's own tool, or ask the company that issued your certificate.",
  "token-removed": "The token or its certificate is no longer available. Insert the token, then try again.",
  "token-failed": "The token could not sign. Take the token out and put it back in, then try again.",
  "certificate-mismatch":
    "The signer returned a different certificate from the one you chose, so the signature was not used. Try again.",
  "agent-error": "The TAVRO DSC Signer reported an error.",
  "reason:no private key is available for this certificate": "Its private key is not on this token.",
  "reason:this certificate is expired or not yet valid": "It has expired, or is not valid yet.",
  "reason:this certificate cannot be used for signing (no digitalSignature key usage)":
    "It is not meant for signing (it may be an encryption certificate).",
  "reason:this is a Certifying Authority certificate, not a Digital Signature Certificate":
    "It belongs to a Certifying Authority, not to a person.",
  "reason:this certificate does not chain to a recognised CCA-India root":
    "It was not issued under India's Controller of Certifying Authorities, as this signer requires.",
  "reason:this does not look like a CCA-India Digital Signature Certificate":
    "It does not look like an Indian Digital Signature Certificate.",
};

const hi = {
  "insecure-context":
    "यह पेज सुरक्षित कनेक्शन (HTTPS) पर नहीं खुला है, इसलिए यह TAVRO DSC Signer तक नहीं पहुँच सकता। कृपया वेबसाइट की सहायता टीम को बताएँ।",
  "not-running": "इस कंप्यूटर पर TAVRO DSC Signer नहीं चल रहा है। इसे चालू करें (या इंस्टॉल करें), फिर दोबारा प्रयास करें।",
  "permission-prompt":
    "आपका ब्राउज़र पूछ रहा है कि क्या यह पेज इस डिवाइस के ऐप्स का उपयोग कर सकता है। \u201cAllow\u201d (अनुमति दें) चुनें, फिर दोबारा प्रयास करें।",
  "permission-denied":
    "आपके ब्राउज़र ने इस पेज को इस डिवाइस के ऐप्स का उपयोग करने से रोक दिया है। ब्राउज़र की साइट सेटिंग्स में इस साइट को इस डिवाइस के ऐप्स और सेवाओं (लोकल नेटवर्क) के उपयोग की अनुमति दें, फिर दोबारा प्रयास करें।",
  "not-allowed-or-port-taken":
    "इस कंप्यूटर पर किसी प्रोग्राम ने उत्तर दिया, पर यह पेज उससे बात नहीं कर सकता: या तो TAVRO DSC Signer इस वेबसाइट को अनुमति नहीं देता, या कोई दूसरा प्रोग्राम साइनर का पोर्ट इस्तेमाल कर रहा है। अपने व्यवस्थापक से इस वेबसाइट को साइनर में अनुमति दिलवाएँ, या दूसरा प्रोग्राम बंद करें।",
  "update-required":
    "इस पेज को TAVRO DSC Signer का नया संस्करण चाहिए (इस कंप्यूटर पर संस्करण {version} है)। कृपया नवीनतम संस्करण इंस्टॉल करें।",
  timeout: "TAVRO DSC Signer ने समय पर उत्तर नहीं दिया। दोबारा प्रयास करें; बार-बार ऐसा हो तो साइनर को फिर से चालू करें।",
  "no-certificate": "कोई डिजिटल सिग्नेचर सर्टिफ़िकेट नहीं मिला। अपना DSC टोकन लगाएँ, फिर दोबारा प्रयास करें।",
  "no-certificate-rejected":
    "आपके सर्टिफ़िकेट मिले, पर उनमें से कोई भी यहाँ हस्ताक्षर नहीं कर सकता। हर सर्टिफ़िकेट के नीचे कारण दिया गया है।",
  "certificate-not-found":
    "चुना गया सर्टिफ़िकेट अब उपलब्ध नहीं है। जाँचें कि टोकन लगा है, फिर सर्टिफ़िकेट दोबारा चुनें।",
  "pin-cancelled": "हस्ताक्षर रद्द हुआ: PIN दर्ज नहीं किया गया।",
  "pin-incorrect": "PIN गलत था। सही PIN के साथ दोबारा प्रयास करें।",
  "pin-incorrect-final": "PIN गलत था। टोकन लॉक होने से पहले केवल एक प्रयास बचा है।",
  "pin-incorrect-low": "PIN गलत था। टोकन लॉक होने से पहले कुछ ही प्रयास बचे हैं।",
  "pin-locked":
    "बहुत बार गलत PIN डालने से टोकन का PIN लॉक हो गया है। टोकन के अपने टूल से इसे अनलॉक करें, या अपना सर्टिफ़िकेट जारी करने वाली कंपनी से संपर्क करें।",
  "token-removed": "टोकन या उसका सर्टिफ़िकेट अब उपलब्ध नहीं है। टोकन लगाएँ, फिर दोबारा प्रयास करें।",
  "token-failed": "टोकन हस्ताक्षर नहीं कर सका। टोकन निकालकर फिर से लगाएँ, फिर दोबारा प्रयास करें।",
  "certificate-mismatch":
    "साइनर ने आपके चुने हुए सर्टिफ़िकेट के बजाय कोई दूसरा सर्टिफ़िकेट लौटाया, इसलिए इस हस्ताक्षर का उपयोग नहीं किया गया। दोबारा प्रयास करें।",
  "agent-error": "TAVRO DSC Signer ने एक त्रुटि बताई।",
  "reason:no private key is available for this certificate": "इसकी निजी कुंजी (private key) इस टोकन पर नहीं है।",
  "reason:this certificate is expired or not yet valid": "इसकी अवधि समाप्त हो चुकी है, या यह अभी मान्य नहीं हुआ है।",
  "reason:this certificate cannot be used for signing (no digitalSignature key usage)":
    "यह हस्ताक्षर के लिए नहीं बना है (शायद यह एन्क्रिप्शन सर्टिफ़िकेट है)।",
  "reason:this is a Certifying Authority certificate, not a Digital Signature Certificate":
    "यह किसी व्यक्ति का नहीं, बल्कि प्रमाणन प्राधिकारी (Certifying Authority) का सर्टिफ़िकेट है।",
  "reason:this certificate does not chain to a recognised CCA-India root":
    "यह भारत के प्रमाणन प्राधिकारी नियंत्रक (CCA) के अंतर्गत जारी नहीं हुआ है, जैसा यह साइनर माँगता है।",
  "reason:this does not look like a CCA-India Digital Signature Certificate":
    "यह भारतीय डिजिटल सिग्नेचर सर्टिफ़िकेट जैसा नहीं लगता।",
};

/** The built-in word tables, by language. */
export const TEXTS = Object.freeze({ en: Object.freeze(en), hi: Object.freeze(hi) });

/**
 * The words for a key of the tables (an error kind or a variant) in the options' language,
 * after the portal's own `messages` (a text, or a function of the details giving one).
 */
export function textFor(key, options = {}, details = {}) {
  const own = options.messages?.[key];
  let text = typeof own === "function" ? own(details) : own;
  if (typeof text !== "string") text = (TEXTS[options.lang] ?? en)[key] ?? en[key] ?? en["agent-error"];
  return text.replace(/\{version\}/g, details.agentVersion || "?");
}

/** A certificate's refusal reason (the agent's text) in plain words; unknown texts stay as they are. */
export function reasonText(reason, options = {}) {
  const key = `reason:${reason}`;
  return key in en || typeof options.messages?.[key] === "string" ? textFor(key, options) : String(reason ?? "");
}

// The table key of an error: a kind, or one of its variants.
function textKey(kind, details) {
  if (kind === ErrorKind.NO_CERTIFICATE && details.rejected?.length > 0) return "no-certificate-rejected";
  if (kind === ErrorKind.PIN_INCORRECT && details.pinTries) return `pin-incorrect-${details.pinTries}`;
  return kind;
}

/** The one error type of this module: `kind` to switch on, `message` to show. */
export class TavroSignError extends Error {
  /**
   * @param {string} kind one of ErrorKind
   * @param {object} [details] status, agentMessage, cause, rejected, operation, agentVersion,
   *   missingCapabilities, pinTries, installUrl, supportText
   * @param {{lang?: string, messages?: object}} [words]
   */
  constructor(kind, details = {}, words = {}) {
    super(textFor(textKey(kind, details), words, details), { cause: details.cause });
    this.name = "TavroSignError";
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
    // NOT_RUNNING and UPDATE_REQUIRED: the portal's "get the signer" link and support text.
    this.installUrl = details.installUrl ?? "";
    this.supportText = details.supportText ?? "";
  }
}

// Every request names the loopback address space (Chromium's Local Network Access); other
// browsers ignore the member.
function loopbackInit(init) {
  return { ...init, targetAddressSpace: "loopback" };
}

function agentUrl(port) {
  return `http://127.0.0.1:${port}`;
}

// A signal that fires when the caller's does or when `ms` pass, whichever is first. `timedOut`
// tells which; done() stops the clock. (AbortSignal.any is not in every browser a portal meets.)
function limitSignal(outer, ms) {
  const controller = new AbortController();
  const state = { timedOut: false };
  const timer =
    Number.isFinite(ms) && ms > 0
      ? setTimeout(() => {
          state.timedOut = true;
          controller.abort(new DOMException("the time limit was reached", "TimeoutError"));
        }, ms)
      : undefined;
  const follow = () => controller.abort(outer.reason);
  if (outer?.aborted) controller.abort(outer.reason);
  else outer?.addEventListener?.("abort", follow, { once: true });
  return {
    signal: controller.signal,
    cancel() {
      controller.abort(new DOMException("no longer needed", "AbortError"));
    },
    get timedOut() {
      return state.timedOut;
    },
    done() {
      clearTimeout(timer);
      outer?.removeEventListener?.("abort", follow);
    },
  };
}

function throwIfAborted(signal) {
  if (signal?.aborted) throw signal.reason;
}

async function readJson(response) {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

// The settings of a call: the limits and words from the agent (or findAgent's options), with
// the call's own options on top.
function settingsOf(base, options = {}) {
  return { ...base, ...options, limits: { ...DEFAULT_LIMITS, ...base.limits, ...options.limits } };
}

function errorOf(settings, kind, details = {}) {
  const help =
    kind === ErrorKind.NOT_RUNNING || kind === ErrorKind.UPDATE_REQUIRED
      ? { installUrl: settings.installUrl, supportText: settings.supportText }
      : {};
  return new TavroSignError(kind, { ...help, ...details }, settings);
}

/**
 * The browser's local-network permission for this page: "granted", "denied" or "prompt",
 * or null when the browser knows no such permission.
 */
export async function localNetworkPermission() {
  return (await permissionStatus())?.state ?? null;
}

// The PermissionStatus of the first permission name the browser knows: "loopback-network"
// (Chromium, Firefox) or "local-network-access" (earlier Chromium).
async function permissionStatus() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== "function") return null;
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      const status = await permissions.query({ name });
      if (status && typeof status.state === "string") return status;
    } catch {
      // A browser that does not know this name: try the next one.
    }
  }
  return null;
}

function pageIsOnLoopback() {
  const host = globalThis.location?.hostname ?? "";
  return (
    host === "localhost" || host.endsWith(".localhost") || host === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(host)
  );
}

// A refused loopback connection fails within milliseconds. Firefox fails a request whose
// local-network prompt it is showing after about a second, and leaves the prompt up; a probe
// that failed this late while the permission reads "prompt" means the user is being asked.
const PROMPT_SHOWN_AFTER_MS = 400;

// One /health probe: "agent" (with its reply), "other" (a readable reply of another
// program), "opaque" (something answers but the page may not read it), "timeout" (something
// accepted the connection and did not answer in time) or "silent" (nothing could be reached).
async function probePort(port, limitMs, signal) {
  const url = agentUrl(port);
  const started = Date.now();
  const limit = limitSignal(signal, limitMs);
  try {
    const response = await fetch(`${url}/health`, loopbackInit({ signal: limit.signal }));
    const health = await readJson(response);
    throwIfAborted(signal);
    if (response.ok && health?.host === AGENT_HOST) return { port, url, state: "agent", health };
    return { port, url, state: "other" };
  } catch (cause) {
    throwIfAborted(signal);
    if (limit.timedOut) return { port, url, state: "timeout", cause };
    const failedAfter = Date.now() - started;
    if (await answersOpaquely(url, Math.min(limitMs, DEFAULT_LIMITS.probe), signal)) {
      return { port, url, state: "opaque", cause };
    }
    return { port, url, state: "silent", cause, failedAfter };
  } finally {
    limit.done();
  }
}

// True when something answers HTTP at the address even though the page may not read it: a
// no-cors request gets an opaque reply where the CORS one failed.
async function answersOpaquely(url, limitMs, signal) {
  const limit = limitSignal(signal, limitMs);
  try {
    await fetch(`${url}/health`, loopbackInit({ mode: "no-cors", signal: limit.signal }));
    return true;
  } catch {
    throwIfAborted(signal);
    return false;
  } finally {
    limit.done();
  }
}

// Probes every port at once. Resolves with the lowest port that answers as the agent (the
// probes of higher ports are then stopped), or with every probe's result when none does.
function probeAll(ports, limitMs, signal) {
  const round = new AbortController();
  const follow = () => round.abort(signal.reason);
  signal?.addEventListener?.("abort", follow, { once: true });
  const results = new Array(ports.length);
  if (ports.length === 0) return Promise.resolve({ agent: null, results });
  return new Promise((resolve, reject) => {
    let settled = false;
    const finish = (value, failed) => {
      if (settled) return;
      settled = true;
      signal?.removeEventListener?.("abort", follow);
      round.abort(new DOMException("discovery ended", "AbortError"));
      if (failed) reject(value);
      else resolve(value);
    };
    const decide = () => {
      for (let i = 0; i < ports.length; i++) {
        if (!results[i]) return; // a lower port is still open
        if (results[i].state === "agent") return finish({ agent: results[i], results });
      }
      finish({ agent: null, results });
    };
    ports.forEach((port, i) => {
      probePort(port, limitMs, round.signal).then(
        (result) => {
          results[i] = result;
          decide();
        },
        (error) => finish(signal?.aborted ? signal.reason : error, true),
      );
    });
  });
}

// Resolves with the permission's new state when it changes (the PermissionStatus change
// event, and a poll for browsers that do not fire it); never resolves when there is none.
function permissionChange(status, signal) {
  if (!status) return { promise: new Promise(() => {}), stop() {} };
  const initial = status.state;
  let stop;
  const promise = new Promise((resolve) => {
    const check = () => {
      if (status.state !== initial) resolve(status.state);
    };
    status.addEventListener?.("change", check);
    const poll = setInterval(async () => {
      const now = await permissionStatus();
      if (now && now.state !== initial) resolve(now.state);
    }, 1000);
    stop = () => {
      clearInterval(poll);
      status.removeEventListener?.("change", check);
    };
    signal?.addEventListener?.("abort", stop, { once: true });
  });
  return { promise, stop: () => stop?.() };
}

// The versions' numeric parts compared in order: negative, zero or positive.
function compareVersions(a, b) {
  const pa = String(a).split(/[.+-]/).map((p) => Number.parseInt(p, 10) || 0);
  const pb = String(b).split(/[.+-]/).map((p) => Number.parseInt(p, 10) || 0);
  for (let i = 0; i < 3; i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

// Why discovery found no agent, from what the probes saw.
async function discoveryError(settings, results) {
  const permission = await localNetworkPermission();
  if (permission === "denied" && !pageIsOnLoopback()) return errorOf(settings, ErrorKind.PERMISSION_DENIED);
  const cause = results.find((r) => r.cause)?.cause;
  if (results.some((r) => r.state === "opaque")) return errorOf(settings, ErrorKind.NOT_ALLOWED_OR_PORT_TAKEN, { cause });
  if (results.some((r) => r.state === "timeout")) return errorOf(settings, ErrorKind.TIMEOUT, { cause, operation: "find" });
  return errorOf(settings, ErrorKind.NOT_RUNNING, { cause });
}

/**
 * Finds the agent: asks /health on the four ports at once and takes the lowest port that
 * answers as the agent, then checks its version and capabilities. Rejects with a
 * TavroSignError when none does, or with the signal's reason when it is aborted.
 * @param {object} [options] ports, timeout (per port), promptTimeout, signal, minVersion,
 *   capabilities, lang, messages, installUrl, supportText, and listTimeout/signTimeout for
 *   the agent's later calls
 */
export async function findAgent(options = {}) {
  const settings = settingsOf({}, options);
  const { signal } = settings;
  const ports = settings.ports ?? AGENT_PORTS;
  const probeMs = settings.timeout ?? settings.limits.probe;
  const promptMs = settings.promptTimeout ?? settings.limits.prompt;
  throwIfAborted(signal);
  // Before any request: a page that is not a secure context can never be allowed to reach
  // the agent (Chromium refuses it the permission; HTTPS is the portal's fix).
  if (globalThis.isSecureContext === false) throw errorOf(settings, ErrorKind.INSECURE_CONTEXT);

  const status = pageIsOnLoopback() ? null : await permissionStatus();
  throwIfAborted(signal);
  let found;
  if (status?.state === "prompt") {
    found = await discoverWhileAsking(settings, ports, probeMs, promptMs, status);
  } else {
    const { agent, results } = await probeAll(ports, probeMs, signal);
    if (!agent) throw await discoveryError(settings, results);
    found = agent;
  }
  return checkedAgent(settings, found);
}

// Discovery while the browser may be asking the user for the local-network permission. The
// probes wait up to the prompt's limit (Chromium holds a request until its prompt is
// answered). A grant starts a fresh round at once: Firefox fails the first request after
// about a second while its prompt stays up, and Chromium does not release a request whose
// permission was granted from outside its prompt. A denial ends discovery. Nothing
// listening anywhere is "not running" at once: a refused connection brings no prompt.
async function discoverWhileAsking(settings, ports, probeMs, promptMs, status) {
  const { signal } = settings;
  const scope = limitSignal(signal, promptMs);
  const change = permissionChange(status, scope.signal);
  const changed = change.promise.then((state) => ({ state }));
  try {
    let answer = await Promise.race([probeAll(ports, promptMs, scope.signal).then((round) => ({ round })), changed]);
    if (answer.round) {
      const { agent, results } = answer.round;
      if (agent) return agent;
      const asked = results.some(
        (r) => r.state === "timeout" || (r.state === "silent" && r.failedAfter >= PROMPT_SHOWN_AFTER_MS),
      );
      if (!asked || results.some((r) => r.state === "opaque")) throw await discoveryError(settings, results);
      // A prompt is up: wait for the user's answer, until the prompt's limit.
      answer = await Promise.race([changed, whenAborted(scope.signal)]);
    }
    if (answer.state === "granted") {
      const { agent, results } = await probeAll(ports, probeMs, signal);
      if (!agent) throw await discoveryError(settings, results);
      return agent;
    }
    throwIfAborted(signal);
    if (answer.state === undefined) throw errorOf(settings, ErrorKind.PERMISSION_PROMPT);
    throw errorOf(settings, ErrorKind.PERMISSION_DENIED);
  } catch (error) {
    throwIfAborted(signal);
    if (scope.timedOut && !(error instanceof TavroSignError)) throw errorOf(settings, ErrorKind.PERMISSION_PROMPT);
    throw error;
  } finally {
    change.stop();
    scope.cancel();
    scope.done();
  }
}

// Resolves with an empty object when the signal fires.
function whenAborted(signal) {
  return new Promise((resolve) => {
    if (signal.aborted) resolve({});
    else signal.addEventListener("abort", () => resolve({}), { once: true });
  });
}

function checkedAgent(settings, found) {
  const health = found.health;
  const version = typeof health.version === "string" ? health.version : "";
  const have = Array.isArray(health.capabilities) ? health.capabilities : [];
  const missing = (settings.capabilities ?? []).filter((c) => !have.includes(c));
  const tooOld = settings.minVersion && compareVersions(version || "0", settings.minVersion) < 0;
  if (tooOld || missing.length > 0) {
    throw errorOf(settings, ErrorKind.UPDATE_REQUIRED, { agentVersion: version, missingCapabilities: missing });
  }
  return new TavroAgent(found.url, found.port, health, settings);
}

// The kind of a token failure, read from the agent's text ("the token declined or failed
// to sign: ..."): the PKCS#11 store's own words and return-value names, and the Windows
// store's NCryptSignHash statuses (smart-card and CNG codes).
function tokenFailure(agentMessage) {
  const text = agentMessage.toLowerCase();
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

// The error for a reply the agent sent with a status other than 200.
function replyError(settings, status, agentMessage) {
  if (status === 404 && agentMessage !== "") {
    return errorOf(settings, ErrorKind.CERTIFICATE_NOT_FOUND, { status, agentMessage });
  }
  if (status === 502 && agentMessage.startsWith("the token declined or failed to sign")) {
    const { kind, pinTries } = tokenFailure(agentMessage);
    return errorOf(settings, kind, { status, agentMessage, pinTries });
  }
  return errorOf(settings, ErrorKind.AGENT_ERROR, { status, agentMessage });
}

const HEX_DIGEST = /^[0-9a-fA-F]{64}$/;

/**
 * The 32 bytes of a digest given as bytes, as 64 hexadecimal digits or as Base64 (with or
 * without padding). Only 32-byte digests are valid, so the forms cannot be mistaken for each
 * other: 64 hexadecimal digits read as Base64 would be 48 bytes. Throws TypeError for a text
 * that is neither, RangeError for another length.
 */
export function digestBytes(digest) {
  let bytes;
  if (typeof digest === "string") {
    const text = digest.trim();
    if (HEX_DIGEST.test(text)) {
      bytes = new Uint8Array(32);
      for (let i = 0; i < 32; i++) bytes[i] = Number.parseInt(text.slice(2 * i, 2 * i + 2), 16);
    } else {
      try {
        bytes = base64ToBytes(text);
      } catch {
        throw new TypeError("the digest is neither 64 hexadecimal digits nor Base64");
      }
    }
  } else {
    bytes = toBytes(digest);
  }
  if (bytes.length !== 32) throw new RangeError("the digest must be 32 bytes (a SHA-256)");
  return bytes;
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

/** The bytes of a standard Base64 text, with or without padding; throws on a malformed one. */
export function base64ToBytes(text) {
  let clean = String(text).replace(/[\r\n]/g, "");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(clean) || clean.length % 4 === 1) throw new TypeError("malformed Base64");
  if (!clean.endsWith("=")) clean += "=".repeat((4 - (clean.length % 4)) % 4);
  const binary = atob(clean);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The thumbprint of a DER certificate: its SHA-1 as 40 lower-case hexadecimal digits. */
export async function thumbprintOf(certificate) {
  return toHex(new Uint8Array(await crypto.subtle.digest("SHA-1", toBytes(certificate))));
}

/** The agent found by findAgent(): its address, its /health reply, and its operations. */
export class TavroAgent {
  #settings;

  /**
   * @param {string} url e.g. "http://127.0.0.1:13913"
   * @param {number} port
   * @param {object} health the /health reply
   * @param {object} [options] the defaults of its calls: listTimeout, signTimeout, lang,
   *   messages, installUrl, supportText (findAgent passes its own options)
   */
  constructor(url, port, health, options = {}) {
    this.url = url;
    this.port = port;
    this.health = health ?? {};
    // findAgent's own signal and per-port limit are not the later calls'.
    const { signal, timeout, ...defaults } = options;
    this.#settings = settingsOf({}, defaults);
  }

  /** The agent's version, e.g. "1.1.2". */
  get version() {
    return typeof this.health.version === "string" ? this.health.version : "";
  }

  async #post(path, body, options, operation) {
    const settings = settingsOf(this.#settings, options);
    const { signal } = settings;
    throwIfAborted(signal);
    const limit = limitSignal(signal, options.timeout ?? settings[`${operation}Timeout`] ?? settings.limits[operation]);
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
    return { payload, settings };
  }

  // Why a request to the agent found no readable reply.
  async #unreachable(settings, cause) {
    const permission = await localNetworkPermission();
    if (permission === "denied" && !pageIsOnLoopback()) return errorOf(settings, ErrorKind.PERMISSION_DENIED, { cause });
    if (await answersOpaquely(this.url, settings.limits.probe, settings.signal)) {
      return errorOf(settings, ErrorKind.NOT_ALLOWED_OR_PORT_TAKEN, { cause });
    }
    return errorOf(settings, ErrorKind.NOT_RUNNING, { cause });
  }

  /**
   * The certificates that may sign and the ones that may not (each with its "reason").
   * With requireEligible, rejects with NO_CERTIFICATE (carrying the rejected ones) when
   * none may sign.
   * @param {{requireEligible?: boolean, signal?: AbortSignal, timeout?: number}} [options]
   */
  async listCertificates(options = {}) {
    const { payload: list, settings } = await this.#post("/certificates", undefined, options, "list");
    const certificates = Array.isArray(list.certificates) ? list.certificates : [];
    const rejected = Array.isArray(list.rejected) ? list.rejected : [];
    if (options.requireEligible && certificates.length === 0) {
      throw errorOf(settings, ErrorKind.NO_CERTIFICATE, { rejected });
    }
    return { certificates, rejected };
  }

  /**
   * Has the agent sign a 32-byte digest (bytes, 64 hexadecimal digits or Base64) with the
   * certificate of that thumbprint, and checks that the certificate it used is that one.
   * The third argument is the context (free text for the agent's log) or the options
   * {context, signal, timeout}.
   */
  async signDigest(digest, thumbprint, context = "", options = {}) {
    if (typeof context === "object" && context !== null) {
      options = context;
      context = options.context ?? "";
    }
    const bytes = digestBytes(digest);
    if (typeof thumbprint !== "string" || thumbprint.trim() === "") throw new TypeError("a thumbprint is required");
    const { payload: reply, settings } = await this.#post(
      "/sign",
      { digest: toHex(bytes), thumbprint, context: String(context ?? "") },
      options,
      "sign",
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
    if ((await thumbprintOf(certificate)) !== thumbprint.toLowerCase()) {
      throw errorOf(settings, ErrorKind.CERTIFICATE_MISMATCH, { status: 200 });
    }
    return {
      digest: bytes,
      signature,
      certificate,
      signatureBase64: reply.signature,
      certificateBase64: reply.certificate,
      thumbprint,
    };
  }

  /** Signs the SHA-256 of the text's UTF-8 bytes; arguments after the text as signDigest's. */
  async signText(text, thumbprint, context = "", options = {}) {
    const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
    return this.signDigest(new Uint8Array(digest), thumbprint, context, options);
  }
}

/**
 * One DER element at `offset` of `der` (not past `limit`): its tag, where it starts, where
 * its content starts and ends. Throws on a malformed or cut element.
 */
export function derElement(der, offset, limit = der.length) {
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
  const cert = expect(derElement(der, 0, der.length), 0x30, "the certificate SEQUENCE");
  if (cert.end !== der.length) throw new Error("DER: bytes after the certificate");
  const tbs = expect(derElement(der, cert.start, cert.end), 0x30, "the tbsCertificate SEQUENCE");
  let next = derElement(der, tbs.start, tbs.end);
  if (next.tag === 0xa0) next = derElement(der, next.end, tbs.end); // [0] version
  expect(next, 0x02, "the serial number");
  // signature algorithm, issuer, validity, subject: four SEQUENCEs skipped
  for (const what of ["the signature algorithm", "the issuer", "the validity", "the subject"]) {
    next = expect(derElement(der, next.end, tbs.end), 0x30, what);
  }
  const spki = expect(derElement(der, next.end, tbs.end), 0x30, "the SubjectPublicKeyInfo");
  return der.subarray(spki.offset, spki.end);
}

/**
 * Checks in the page that the signature is the certificate's RSA PKCS#1 v1.5 signature with
 * SHA-1 over the 32 digest bytes and, when a thumbprint is given (signDigest's result carries
 * the one asked for), that the certificate's SHA-1 is that thumbprint. Takes what
 * signDigest/signText returned (or the same members as bytes or Base64). Resolves true or
 * false; false also for a certificate it cannot read or a key that is not RSA. A page's
 * check is for its user; the portal's server must check again (tavro-sign/server).
 * @param {{digest: Uint8Array|string, signature: Uint8Array|string, certificate: Uint8Array|string, thumbprint?: string}} signed
 */
export async function verifySignature({ digest, signature, certificate, thumbprint }) {
  try {
    if (thumbprint !== undefined && (await thumbprintOf(certificate)) !== String(thumbprint).toLowerCase()) {
      return false;
    }
    const spki = subjectPublicKeyInfo(certificate);
    const key = await crypto.subtle.importKey(
      "spki",
      spki,
      { name: "RSASSA-PKCS1-v1_5", hash: "SHA-1" },
      false,
      ["verify"],
    );
    return await crypto.subtle.verify("RSASSA-PKCS1-v1_5", key, toBytes(signature), digestBytes(digest));
  } catch {
    return false;
  }
}
