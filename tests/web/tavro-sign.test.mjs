// Tests of web/tavro-sign.js under Node's test runner, with fetch, navigator.permissions,
// location and isSecureContext stubbed: how every browser state is classified, discovery
// while a permission prompt is up, time limits and cancelling, version checks, the digest
// forms, token failures, the words, the DER walk and the in-page signature check.
import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { X509Certificate, createHash, sign as nodeSign, webcrypto } from "node:crypto";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

if (!globalThis.crypto?.subtle) globalThis.crypto = webcrypto; // Node 18

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const {
  findAgent,
  waitForAgent,
  TavroAgent,
  TavroSignError,
  ErrorKind,
  subjectPublicKeyInfo,
  verifySignature,
  localNetworkPermission,
  digestBytes,
  reasonText,
  TEXTS,
} = await import(join(root, "web", "src", "index.js"));

const AGENT = "http://127.0.0.1:13913";
const health = { ok: true, host: "tavro-sign", version: "1.1.2", backend: "pkcs12", capabilities: ["certificates", "sign"] };
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function json(value, status = 200) {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

// The browser stand-in. `answer(url, init)` gives, for a request:
//   a Response                 the reply;
//   null                       nothing listens (the fetch rejects at once, as a refused connection);
//   "opaque"                   something answers but the page may not read it: a CORS request
//                              fails, a no-cors one gets an opaque reply;
//   "hang"                     the connection is accepted and nothing comes back (only the
//                              request's signal ends it);
//   { failAfter: ms }          the request fails after that long (Firefox with its prompt up);
//   a promise                  its outcome, when it comes.
let requests;
function stubFetch(answer) {
  globalThis.fetch = (url, init = {}) => {
    requests.push({ url, init, at: Date.now() });
    const refused = () => Promise.reject(new TypeError("Failed to fetch"));
    if (init.signal?.aborted) return Promise.reject(init.signal.reason);
    const reply = answer(url, init);
    if (reply === null) return refused();
    if (reply === "opaque") return init.mode === "no-cors" ? Promise.resolve(new Response(null)) : refused();
    if (reply instanceof Response) return Promise.resolve(reply);
    if (typeof reply.then === "function") return reply;
    return new Promise((resolve, reject) => {
      init.signal?.addEventListener("abort", () => reject(init.signal.reason), { once: true });
      if (reply !== "hang") setTimeout(() => reject(new TypeError("NetworkError")), reply.failAfter);
    });
  };
}

// navigator.permissions knowing the given names with their states; other names throw
// TypeError as a browser does for a permission it does not know. `setState` changes a state
// later and fires the change event, as a user's answer to a prompt does.
let setState;
function stubPermissions(states) {
  const statuses = {};
  for (const name of Object.keys(states)) {
    const status = new EventTarget();
    status.state = states[name];
    statuses[name] = status;
  }
  setState = (name, state) => {
    statuses[name].state = state;
    statuses[name].dispatchEvent(new Event("change"));
  };
  const permissions = {
    async query({ name }) {
      if (!(name in statuses)) throw new TypeError(`unknown permission ${name}`);
      return statuses[name];
    },
  };
  Object.defineProperty(globalThis, "navigator", { value: { permissions }, configurable: true, writable: true });
}

function stubPage(hostname, secure = true) {
  Object.defineProperty(globalThis, "location", { value: { hostname }, configurable: true, writable: true });
  Object.defineProperty(globalThis, "isSecureContext", { value: secure, configurable: true, writable: true });
}

const saved = {};
beforeEach(() => {
  requests = [];
  saved.fetch = globalThis.fetch;
  for (const name of ["navigator", "location", "isSecureContext"]) saved[name] = Object.getOwnPropertyDescriptor(globalThis, name);
  stubPermissions({});
  stubPage("portal.example.in");
});
afterEach(() => {
  globalThis.fetch = saved.fetch;
  for (const name of ["navigator", "location", "isSecureContext"]) {
    if (saved[name]) Object.defineProperty(globalThis, name, saved[name]);
    else delete globalThis[name];
  }
});

async function failure(promise) {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof TavroSignError, `not a TavroSignError: ${error?.stack ?? error}`);
    return error;
  }
  assert.fail("expected a TavroSignError");
}

const portOf = (url) => Number(new URL(url).port);

describe("findAgent: browser states", () => {
  const cases = [
    { name: "nothing listens", expect: ErrorKind.NOT_RUNNING },
    {
      name: "nothing listens, permission still to be asked on a public page: the words say the browser may ask",
      permissions: { "loopback-network": "prompt" },
      expect: ErrorKind.NOT_RUNNING,
      text: "not-running-asked",
    },
    {
      name: "nothing listens, permission granted",
      permissions: { "loopback-network": "granted" },
      expect: ErrorKind.NOT_RUNNING,
    },
    { name: "permission denied", permissions: { "loopback-network": "denied" }, expect: ErrorKind.PERMISSION_DENIED, text: "permission-denied" },
    {
      name: "permission denied in Firefox: its own words",
      permissions: { "loopback-network": "denied" },
      userAgent: "Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0",
      expect: ErrorKind.PERMISSION_DENIED,
      text: "permission-denied-firefox",
    },
    {
      name: "the older permission name denied, the newer one unknown",
      permissions: { "local-network-access": "denied" },
      expect: ErrorKind.PERMISSION_DENIED,
    },
    {
      name: "a page on loopback, where no permission applies",
      permissions: { "loopback-network": "denied" },
      page: "localhost",
      expect: ErrorKind.NOT_RUNNING,
    },
    { name: "only other programs answer, readably", answer: () => json({ host: "nginx" }), expect: ErrorKind.NOT_RUNNING },
    {
      name: "something answers unreadably: the agent refusing this site, or another program",
      answer: (url) => (portOf(url) === 13914 ? "opaque" : null),
      expect: ErrorKind.NOT_ALLOWED_OR_PORT_TAKEN,
    },
    {
      name: "something answers unreadably, permission still to be asked",
      permissions: { "loopback-network": "prompt" },
      answer: (url) => (portOf(url) === 13913 ? "opaque" : null),
      expect: ErrorKind.NOT_ALLOWED_OR_PORT_TAKEN,
    },
    {
      name: "a port accepts and never answers",
      answer: (url) => (portOf(url) === 13915 ? "hang" : null),
      options: { timeout: 50 },
      expect: ErrorKind.TIMEOUT,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      stubPermissions(c.permissions ?? {});
      if (c.userAgent) navigator.userAgent = c.userAgent;
      if (c.page) stubPage(c.page);
      stubFetch(c.answer ?? (() => null));
      const started = Date.now();
      const error = await failure(findAgent(c.options));
      assert.equal(error.kind, c.expect);
      assert.equal(error.status, 0);
      assert.ok(error.message.length > 0);
      assert.ok(Date.now() - started < 1000, "decided without waiting");
      if (c.expect === ErrorKind.TIMEOUT) assert.equal(error.operation, "find");
      if (c.text) assert.equal(error.message, TEXTS.en[c.text]);
    });
  }

  test("a frame without the permission delegated: its own kind, before any request, and a word for the developer", async () => {
    const framed = { self: {}, top: {}, document: { featurePolicy: { features: () => ["loopback-network"], allowsFeature: () => false } } };
    const saved = Object.fromEntries(Object.keys(framed).map((k) => [k, Object.getOwnPropertyDescriptor(globalThis, k)]));
    const warnings = [];
    const warn = console.warn;
    console.warn = (text) => warnings.push(text);
    try {
      for (const [k, v] of Object.entries(framed)) Object.defineProperty(globalThis, k, { value: v, configurable: true, writable: true });
      stubFetch(() => json(health));
      const error = await failure(findAgent({ supportText: "Help desk: 1800 000 000" }));
      assert.equal(error.kind, ErrorKind.FRAME_NOT_ALLOWED);
      assert.equal(error.message, `${TEXTS.en["frame-not-allowed"]} Help desk: 1800 000 000`);
      assert.equal(requests.length, 0);
      assert.match(warnings.join("\n"), /allow="loopback-network/);
      // The same frame with the permission delegated goes on.
      globalThis.document.featurePolicy.allowsFeature = () => true;
      assert.equal((await findAgent()).port, 13913);
    } finally {
      console.warn = warn;
      for (const [k, d] of Object.entries(saved)) {
        if (d) Object.defineProperty(globalThis, k, d);
        else delete globalThis[k];
      }
    }
  });

  test("a page that is not a secure context is told so before any request", async () => {
    stubPage("portal.example.in", false);
    stubFetch(() => json(health));
    const error = await failure(findAgent());
    assert.equal(error.kind, ErrorKind.INSECURE_CONTEXT);
    assert.equal(requests.length, 0);
  });
});

describe("findAgent: ports", () => {
  test("probes the four ports at once and takes the lowest that answers as the agent", async () => {
    stubFetch((url) => {
      const port = portOf(url);
      if (port === 13913) return json({ host: "some-other-app" });
      if (port === 13914) return { failAfter: 30 };
      return json({ ...health, version: String(port) });
    });
    const agent = await findAgent();
    assert.equal(agent.url, "http://127.0.0.1:13915");
    assert.equal(agent.port, 13915);
    const probes = requests.filter((r) => r.init.mode !== "no-cors");
    assert.deepEqual(
      probes.map((r) => r.url),
      [13913, 13914, 13915, 13916].map((p) => `http://127.0.0.1:${p}/health`),
    );
    assert.ok(probes.at(-1).at - probes[0].at < 20, "all four probes start together");
    for (const { init } of requests) {
      assert.equal(init.targetAddressSpace, "loopback");
      assert.ok(init.signal, "every probe has a time limit");
    }
  });

  test("a lower port that answers later still wins", async () => {
    stubFetch((url) => {
      const port = portOf(url);
      if (port === 13913) return new Promise((resolve) => setTimeout(() => resolve(json(health)), 40));
      return json({ ...health, version: "9.9.9" });
    });
    const agent = await findAgent();
    assert.equal(agent.port, 13913);
  });

  test("a silent program on the lower port holds the agent above it up for a short while only", async () => {
    stubFetch((url) => (portOf(url) === 13913 ? "hang" : portOf(url) === 13914 ? json(health) : null));
    const started = Date.now();
    const agent = await findAgent();
    assert.equal(agent.port, 13914);
    assert.ok(Date.now() - started < 1500, `took ${Date.now() - started} ms of a 3000 ms probe limit`);
  });

  test("no port to probe: not running, and no listener left on the caller's signal", async () => {
    const controller = new AbortController();
    let listening = 0;
    const add = controller.signal.addEventListener.bind(controller.signal);
    const remove = controller.signal.removeEventListener.bind(controller.signal);
    controller.signal.addEventListener = (...args) => (listening++, add(...args));
    controller.signal.removeEventListener = (...args) => (listening--, remove(...args));
    stubFetch(() => null);
    assert.equal((await failure(findAgent({ ports: [], signal: controller.signal }))).kind, ErrorKind.NOT_RUNNING);
    await failure(findAgent({ signal: controller.signal }));
    assert.equal(listening, 0);
  });

  test("stops the higher ports' probes once a lower port is the agent", async () => {
    const aborted = [];
    stubFetch((url, init) => {
      if (portOf(url) === 13913) return json(health);
      init.signal.addEventListener("abort", () => aborted.push(portOf(url)));
      return "hang";
    });
    await findAgent();
    assert.deepEqual(aborted.sort(), [13914, 13915, 13916]);
  });
});

describe("findAgent: while the browser asks for the local-network permission", () => {
  const prompting = () => stubPermissions({ "loopback-network": "prompt" });

  test("Chromium's way: the probe is held by the prompt, a grant goes straight on", async () => {
    prompting();
    let granted = false;
    // The first request is held; one made after the grant is answered.
    stubFetch((url) => (portOf(url) !== 13913 ? null : granted ? json(health) : "hang"));
    setTimeout(() => {
      granted = true;
      setState("loopback-network", "granted");
    }, 100);
    const started = Date.now();
    const agent = await findAgent({ timeout: 20 });
    assert.equal(agent.port, 13913);
    assert.ok(Date.now() - started >= 100, "waited past the per-port limit for the user's answer");
  });

  test("Firefox's way: the probe fails while the prompt stays up, a grant goes straight on", async () => {
    prompting();
    let granted = false;
    stubFetch((url) => {
      if (portOf(url) !== 13913) return null;
      return granted ? json(health) : { failAfter: 450 };
    });
    setTimeout(() => {
      granted = true;
      setState("loopback-network", "granted");
    }, 1200);
    const agent = await findAgent();
    assert.equal(agent.port, 13913);
  });

  const answers = [
    { name: "the user blocks it", answer: "denied", expect: ErrorKind.PERMISSION_DENIED },
    { name: "the user does not answer in time", answer: null, expect: ErrorKind.PERMISSION_PROMPT },
  ];
  for (const a of answers) {
    test(`${a.name}: ${a.expect}`, async () => {
      prompting();
      stubFetch((url) => (portOf(url) === 13913 ? { failAfter: 450 } : null));
      if (a.answer) setTimeout(() => setState("loopback-network", a.answer), 600);
      const error = await failure(findAgent({ promptTimeout: 1500 }));
      assert.equal(error.kind, a.expect);
    });
  }

  test("an aborted signal ends the wait with its reason", async () => {
    prompting();
    stubFetch((url) => (portOf(url) === 13913 ? "hang" : null));
    const controller = new AbortController();
    const reason = new Error("the user left the page");
    setTimeout(() => controller.abort(reason), 50);
    await assert.rejects(findAgent({ signal: controller.signal }), (e) => e === reason);
  });
});

describe("findAgent: version and capabilities", () => {
  const cases = [
    { name: "the same version", minVersion: "1.1.2", ok: true },
    { name: "an older minimum", minVersion: "1.0.9", ok: true },
    { name: "a newer patch", minVersion: "1.1.3", ok: false },
    { name: "numeric, not textual, order", version: "1.10.0", minVersion: "1.9.0", ok: true },
    { name: "a capability the agent has", capabilities: ["sign"], ok: true },
    { name: "a capability it lacks", capabilities: ["sign", "timestamp"], ok: false, missing: ["timestamp"] },
    { name: "no version reported", version: null, minVersion: "1.0.0", ok: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const reply = { ...health };
      if (c.version !== undefined) reply.version = c.version;
      stubFetch((url) => (portOf(url) === 13913 ? json(reply) : null));
      const options = { minVersion: c.minVersion, capabilities: c.capabilities, installUrl: "https://portal.example.in/signer" };
      if (c.ok) {
        assert.equal((await findAgent(options)).port, 13913);
        return;
      }
      const error = await failure(findAgent(options));
      assert.equal(error.kind, ErrorKind.UPDATE_REQUIRED);
      assert.equal(error.agentVersion, typeof reply.version === "string" ? reply.version : "");
      assert.deepEqual(error.missingCapabilities, c.missing ?? []);
      assert.equal(error.installUrl, "https://portal.example.in/signer");
    });
  }
});

describe("time limits and cancelling", () => {
  const agent = (options) => new TavroAgent(AGENT, 13913, health, options);
  const thumbprint = "a".repeat(40);
  const calls = [
    { name: "listing", operation: "list", run: (a, o) => a.listCertificates(o) },
    { name: "signing", operation: "sign", run: (a, o) => a.signText("x", thumbprint, o) },
  ];
  for (const c of calls) {
    test(`${c.name}: a reply that never comes reaches the call's limit`, async () => {
      stubFetch(() => "hang");
      const error = await failure(c.run(agent(), { timeout: 50 }));
      assert.equal(error.kind, ErrorKind.TIMEOUT);
      assert.equal(error.operation, c.operation);
    });

    test(`${c.name}: the agent's default limit comes from findAgent's options`, async () => {
      stubFetch(() => "hang");
      const error = await failure(c.run(agent({ [`${c.operation}Timeout`]: 50 }), {}));
      assert.equal(error.kind, ErrorKind.TIMEOUT);
    });

    test(`${c.name}: an aborted signal rejects with its reason, before or during the call`, async () => {
      stubFetch(() => "hang");
      const reason = new Error("cancelled by the portal");
      const before = new AbortController();
      before.abort(reason);
      await assert.rejects(c.run(agent(), { signal: before.signal }), (e) => e === reason);
      assert.equal(requests.length, 0);
      const during = new AbortController();
      setTimeout(() => during.abort(reason), 30);
      await assert.rejects(c.run(agent(), { signal: during.signal }), (e) => e === reason);
    });
  }

  test("findAgent's signal does not bind the agent's later calls", async () => {
    const controller = new AbortController();
    stubFetch((url) => (url.endsWith("/health") && portOf(url) === 13913 ? json(health) : json({ certificates: [], rejected: [] })));
    const found = await findAgent({ signal: controller.signal });
    controller.abort(new Error("discovery is over"));
    assert.deepEqual(await found.listCertificates(), { certificates: [], rejected: [] });
  });
});

describe("agent replies", () => {
  const agent = () => new TavroAgent(AGENT, 13913, health);
  const digest = new Uint8Array(32).fill(7);
  const thumbprint = "a".repeat(40);
  const replies = [
    { status: 403, error: "missing or disallowed Origin", expect: ErrorKind.AGENT_ERROR },
    { status: 404, error: "no eligible certificate with that thumbprint is available", expect: ErrorKind.CERTIFICATE_NOT_FOUND },
    { status: 502, error: "the produced signature failed self-verification and was discarded", expect: ErrorKind.AGENT_ERROR },
    { status: 400, error: "digest is required", expect: ErrorKind.AGENT_ERROR },
    { status: 500, error: "could not read the certificate store", expect: ErrorKind.AGENT_ERROR },
    // The engine's own refusals, JSON like every other.
    { status: 503, error: "the request was withdrawn", expect: ErrorKind.WITHDRAWN },
    { status: 503, error: "too many requests are waiting; try again later", expect: ErrorKind.AGENT_ERROR, text: "agent-error-busy" },
    { status: 408, error: "the request was not received in time", expect: ErrorKind.AGENT_ERROR },
    { status: 413, error: "request body too large", expect: ErrorKind.AGENT_ERROR },
    { status: 431, error: "request header fields too large", expect: ErrorKind.AGENT_ERROR },
    // Token failures, in the PKCS#11 store's words and the Windows store's statuses.
    { token: 'token "ePass": PIN entry was cancelled', expect: ErrorKind.PIN_CANCELLED },
    { token: "NCryptSignHash failed: status 0x8010006e", expect: ErrorKind.PIN_CANCELLED },
    { token: "NCryptSignHash failed: status 0x800704c7", expect: ErrorKind.PIN_CANCELLED },
    { token: 'token "ePass": wrong PIN', expect: ErrorKind.PIN_INCORRECT, pinTries: "" },
    { token: 'token "ePass": wrong PIN; one try remains before the PIN locks', expect: ErrorKind.PIN_INCORRECT, pinTries: "final" },
    { token: 'token "ePass": wrong PIN; few tries remain before the PIN locks', expect: ErrorKind.PIN_INCORRECT, pinTries: "low" },
    { token: "NCryptSignHash failed: status 0x8010006b", expect: ErrorKind.PIN_INCORRECT },
    { token: 'token "ePass": wrong PIN; the PIN is now locked', expect: ErrorKind.PIN_LOCKED },
    { token: "token \"ePass\": the PIN is locked; unblock it with the token's own tool", expect: ErrorKind.PIN_LOCKED },
    { token: 'token "ePass": C_Login: CKR_PIN_LOCKED (0xa4)', expect: ErrorKind.PIN_LOCKED },
    { token: 'token "ePass": C_Sign: CKR_DEVICE_REMOVED (0x32)', expect: ErrorKind.TOKEN_REMOVED },
    { token: 'token "ePass": C_OpenSession: CKR_TOKEN_NOT_PRESENT (0xe0)', expect: ErrorKind.TOKEN_REMOVED },
    { token: "NCryptSignHash failed: status 0x80100069", expect: ErrorKind.TOKEN_REMOVED },
    { token: 'token "ePass": C_Sign: CKR_GENERAL_ERROR (0x5)', expect: ErrorKind.TOKEN_FAILED },
    { token: "acquire private key: Keyset does not exist", expect: ErrorKind.TOKEN_FAILED },
  ].map((r) =>
    r.token ? { status: 502, error: `the token declined or failed to sign: ${r.token}`, ...r } : r,
  );
  for (const r of replies) {
    test(`sign: ${r.status} "${r.error}" is ${r.expect}, keeping the agent's text and status`, async () => {
      stubFetch(() => json({ error: r.error }, r.status));
      const error = await failure(agent().signDigest(digest, thumbprint));
      assert.equal(error.kind, r.expect);
      assert.equal(error.status, r.status);
      assert.equal(error.agentMessage, r.error);
      if (r.pinTries !== undefined) assert.equal(error.pinTries, r.pinTries);
      if (r.text) assert.equal(error.message, TEXTS.en[r.text]);
    });
  }

  for (const status of [400, 408, 413, 431, 500, 503]) {
    test(`sign: ${status} with a body that is not JSON is an agent error without the agent's text`, async () => {
      stubFetch(() => new Response(`${status} refused\n`, { status, headers: { "Content-Type": "text/plain" } }));
      const error = await failure(agent().signDigest(digest, thumbprint));
      assert.equal(error.kind, ErrorKind.AGENT_ERROR);
      assert.equal(error.status, status);
      assert.equal(error.agentMessage, "");
    });
  }

  test("thumbprints go out in lower case; a malformed one is refused before any request", async () => {
    const der = Buffer.from("not a certificate, only bytes to hash");
    const lower = createHash("sha1").update(der).digest("hex");
    stubFetch(() => json({ signature: "AAAA", certificate: der.toString("base64"), thumbprint: lower }));
    const signed = await agent().signDigest(digest, ` ${lower.toUpperCase()} `);
    assert.equal(JSON.parse(requests[0].init.body).thumbprint, lower);
    assert.equal(signed.thumbprint, lower);
    for (const bad of ["", "abc", "a".repeat(41), "g".repeat(40), "aa:".repeat(13) + "a", undefined]) {
      requests = [];
      const error = await failure(agent().signDigest(digest, bad));
      assert.equal(error.kind, ErrorKind.INVALID_THUMBPRINT, String(bad));
      assert.equal(requests.length, 0);
    }
  });

  test("a reply that is not JSON is an agent error", async () => {
    stubFetch(() => new Response("404 page not found\n", { status: 404 }));
    assert.equal((await failure(agent().listCertificates())).kind, ErrorKind.AGENT_ERROR);
    stubFetch(() => new Response("<html>", { status: 200 }));
    assert.equal((await failure(agent().listCertificates())).kind, ErrorKind.AGENT_ERROR);
    stubFetch(() => json({ thumbprint }));
    assert.equal((await failure(agent().signDigest(digest, thumbprint))).kind, ErrorKind.AGENT_ERROR);
  });

  const unreachable = [
    { name: "the agent went away", answer: () => null, expect: ErrorKind.NOT_RUNNING },
    { name: "the reply cannot be read", answer: () => "opaque", expect: ErrorKind.NOT_ALLOWED_OR_PORT_TAKEN },
    {
      name: "the permission was taken away",
      answer: () => null,
      permissions: { "loopback-network": "denied" },
      expect: ErrorKind.PERMISSION_DENIED,
    },
  ];
  for (const u of unreachable) {
    test(`a call after discovery: ${u.name}`, async () => {
      stubPermissions(u.permissions ?? {});
      stubFetch(u.answer);
      assert.equal((await failure(agent().signText("x", thumbprint))).kind, u.expect);
    });
  }

  test("no eligible certificate: no-certificate carrying the rejected ones, when asked for", async () => {
    const rejected = [{ thumbprint, commonName: "OLD", reason: "this certificate is expired or not yet valid" }];
    stubFetch(() => json({ certificates: [], rejected }));
    assert.deepEqual(await agent().listCertificates(), { certificates: [], rejected });
    const error = await failure(agent().listCertificates({ requireEligible: true }));
    assert.equal(error.kind, ErrorKind.NO_CERTIFICATE);
    assert.deepEqual(error.rejected, rejected);
    assert.equal(error.message, TEXTS.en["no-certificate-rejected"]);
    stubFetch(() => json({ certificates: [], rejected: [] }));
    assert.equal((await failure(agent().listCertificates({ requireEligible: true }))).message, TEXTS.en["no-certificate"]);
  });

  test("listCertificates sends the header and no body", async () => {
    stubFetch(() => json({ certificates: [], rejected: [] }));
    await agent().listCertificates();
    const { url, init } = requests[0];
    assert.equal(url, `${AGENT}/certificates`);
    assert.equal(init.method, "POST");
    assert.equal(init.headers["X-Tavro-Sign"], "1");
    assert.equal(init.body, undefined);
  });
});

describe("digest forms", () => {
  const digest = createHash("sha256").update("invoice 42").digest();
  const hex = digest.toString("hex");
  const base64 = digest.toString("base64");
  const accepted = [
    { name: "bytes", value: new Uint8Array(digest) },
    { name: "an ArrayBuffer", value: new Uint8Array(digest).buffer },
    { name: "a Node Buffer (a view)", value: digest },
    { name: "64 hexadecimal digits", value: hex },
    { name: "64 hexadecimal digits in capitals, with spaces around", value: ` ${hex.toUpperCase()}\n` },
    { name: "Base64 with padding", value: base64 },
    { name: "Base64 without padding", value: base64.replace(/=+$/, "") },
    { name: "Base64 over two lines", value: `${base64.slice(0, 20)}\r\n${base64.slice(20)}` },
  ];
  for (const a of accepted) {
    test(`accepts ${a.name}`, () => {
      assert.deepEqual(Buffer.from(digestBytes(a.value)), digest);
    });
  }
  const refused = [
    { name: "32 hexadecimal digits (16 bytes)", value: hex.slice(0, 32), error: RangeError },
    { name: "64 characters of Base64 that are not hexadecimal (48 bytes)", value: "z".repeat(64), error: RangeError },
    { name: "20 bytes", value: new Uint8Array(20), error: RangeError },
    { name: "a text in neither alphabet", value: "not a digest!", error: TypeError },
    { name: "a number", value: 42, error: TypeError },
  ];
  for (const r of refused) {
    test(`refuses ${r.name}, before any request`, async () => {
      assert.throws(() => digestBytes(r.value), r.error);
      stubFetch(() => json({}));
      await assert.rejects(new TavroAgent(AGENT, 13913, health).signDigest(r.value, "a".repeat(40)), r.error);
      assert.equal(requests.length, 0);
    });
  }

  test("signDigest sends 64 hexadecimal digits, the thumbprint, the context and the header", async () => {
    stubFetch(() => json({ error: "x" }, 500));
    await failure(new TavroAgent(AGENT, 13913, health).signDigest(base64, "b".repeat(40), { context: "invoice 42" }));
    const { url, init } = requests[0];
    assert.equal(url, `${AGENT}/sign`);
    assert.equal(init.headers["Content-Type"], "application/json");
    assert.equal(init.headers["X-Tavro-Sign"], "1");
    assert.deepEqual(JSON.parse(init.body), { digest: hex, thumbprint: "b".repeat(40), context: "invoice 42" });
  });
});

describe("words", () => {
  test("every kind has English and Hindi words, and Hindi is used with lang: hi", async () => {
    for (const kind of Object.values(ErrorKind)) {
      assert.ok(TEXTS.en[kind], `English for ${kind}`);
      assert.ok(/[\u0900-\u097f]/.test(TEXTS.hi[kind]), `Hindi for ${kind}`);
    }
    assert.deepEqual(Object.keys(TEXTS.hi).sort(), Object.keys(TEXTS.en).sort());
    stubFetch(() => null);
    const error = await failure(findAgent({ lang: "hi" }));
    assert.equal(error.message, TEXTS.hi["not-running"]);
    assert.equal((await failure(findAgent({ lang: "xx" }))).message, TEXTS.en["not-running"]);
  });

  test("a portal's own words, its install link and support text", async () => {
    stubFetch(() => null);
    const options = {
      messages: { "not-running": "Install the signer from our help page." },
      installUrl: "https://portal.example.in/get-signer",
      supportText: "Help desk: 1800 000 000",
    };
    const error = await failure(findAgent(options));
    assert.equal(error.message, "Install the signer from our help page.");
    assert.equal(error.installUrl, options.installUrl);
    assert.equal(error.supportText, options.supportText);
    stubFetch((url) => (portOf(url) === 13913 ? json({ ...health, version: "1.0.0" }) : null));
    const old = await failure(findAgent({ minVersion: "1.1.0", messages: { "update-required": (d) => `old: ${d.agentVersion}` } }));
    assert.equal(old.message, "old: 1.0.0");
    assert.match((await failure(findAgent({ minVersion: "1.1.0" }))).message, /version 1\.0\.0/);
  });

  test("words that send the person to someone carry the portal's support text; others do not", async () => {
    const words = { supportText: "Help desk: 1800 000 000" };
    stubFetch((url) => (portOf(url) === 13913 ? "opaque" : null));
    assert.equal((await failure(findAgent(words))).message, `${TEXTS.en["not-allowed-or-port-taken"]} Help desk: 1800 000 000`);
    stubPage("portal.example.in", false);
    assert.match((await failure(findAgent(words))).message, /support team\. Help desk: 1800 000 000$/);
    stubPage("portal.example.in");
    stubFetch(() => json({ error: "something odd" }, 500));
    const agent = new TavroAgent(AGENT, 13913, health, words);
    assert.equal((await failure(agent.listCertificates())).message, `${TEXTS.en["agent-error"]} Help desk: 1800 000 000`);
    stubFetch(() => json({ error: "the token declined or failed to sign: PIN entry was cancelled" }, 502));
    assert.equal((await failure(agent.signText("x", "a".repeat(40)))).message, TEXTS.en["pin-cancelled"]);
  });

  test("refusal reasons in plain words; an unknown reason stays as the agent wrote it", () => {
    const reason = "this certificate is expired or not yet valid";
    assert.equal(reasonText(reason), TEXTS.en[`reason:${reason}`]);
    assert.equal(reasonText(reason, { lang: "hi" }), TEXTS.hi[`reason:${reason}`]);
    assert.equal(reasonText("a reason from a newer agent"), "a reason from a newer agent");
  });
});

describe("waitForAgent: the page goes on by itself", () => {
  test("the signer started while the page waits: found by looking again", async () => {
    let running = false;
    stubFetch((url) => (running && portOf(url) === 13913 ? json(health) : null));
    setTimeout(() => (running = true), 120);
    const heard = [];
    const agent = await waitForAgent({ interval: 40, onError: (e) => heard.push(e.kind) });
    assert.equal(agent.port, 13913);
    assert.deepEqual(heard, [ErrorKind.NOT_RUNNING], "the same failure is told once");
  });

  test("Allow given late (after the prompt's limit, or in the site's settings): found at once", async () => {
    stubPermissions({ "loopback-network": "denied" });
    stubFetch((url) => (portOf(url) === 13913 ? json(health) : null));
    setTimeout(() => setState("loopback-network", "granted"), 80);
    const started = Date.now();
    const agent = await waitForAgent({ interval: 60000 });
    assert.equal(agent.port, 13913);
    assert.ok(Date.now() - started < 1000);
  });

  test("blocked on a prompt shown while nothing listened, then allowed: told, then found", async () => {
    stubPermissions({ "loopback-network": "prompt" });
    stubFetch((url) => (portOf(url) === 13913 && navigator.permissions.granted ? json(health) : null));
    const heard = [];
    setTimeout(() => setState("loopback-network", "denied"), 50);
    setTimeout(() => {
      navigator.permissions.granted = true;
      setState("loopback-network", "granted");
    }, 400);
    const agent = await waitForAgent({ interval: 60000, onError: (e) => heard.push(e.kind) });
    assert.equal(agent.port, 13913);
    assert.deepEqual(heard, [ErrorKind.PERMISSION_DENIED]);
  });

  test("after its limit with no permission to wait on, the latest failure", async () => {
    stubFetch(() => null);
    const error = await failure(waitForAgent({ interval: 20, limit: 100 }));
    assert.equal(error.kind, ErrorKind.NOT_RUNNING);
  });

  test("a failure no person can fix ends the wait at once; an aborted signal with its reason", async () => {
    stubPage("portal.example.in", false);
    assert.equal((await failure(waitForAgent({ interval: 10 }))).kind, ErrorKind.INSECURE_CONTEXT);
    stubPage("portal.example.in");
    stubFetch(() => null);
    const controller = new AbortController();
    const reason = new Error("the user left");
    setTimeout(() => controller.abort(reason), 50);
    await assert.rejects(waitForAgent({ interval: 20, signal: controller.signal }), (e) => e === reason);
  });
});

describe("localNetworkPermission", () => {
  test("asks loopback-network first, then local-network-access; unknown names are no error", async () => {
    stubPermissions({ "loopback-network": "granted", "local-network-access": "denied" });
    assert.equal(await localNetworkPermission(), "granted");
    stubPermissions({ "local-network-access": "prompt" });
    assert.equal(await localNetworkPermission(), "prompt");
    stubPermissions({});
    assert.equal(await localNetworkPermission(), null);
    Object.defineProperty(globalThis, "navigator", { value: {}, configurable: true, writable: true });
    assert.equal(await localNetworkPermission(), null);
  });
});

function pemBlocks(text) {
  return [...text.matchAll(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/g)].map((m) => m[0]);
}

function derOf(pem) {
  return new Uint8Array(new X509Certificate(pem).raw);
}

function referenceSpki(der) {
  return new Uint8Array(new X509Certificate(der).publicKey.export({ type: "spki", format: "der" }));
}

// Certificates made here with openssl: an RSA one (v3), a v1 one (no version element) and
// an elliptic-curve one. Skipped where openssl is missing.
let generated = null;
function generate() {
  if (generated) return generated;
  const dir = mkdtempSync(join(tmpdir(), "tavro-sign-web-"));
  try {
    const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
    run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "rsa.key");
    run("req", "-x509", "-new", "-key", "rsa.key", "-subj", "/C=IN/O=Test/CN=Web Test Signer", "-days", "30",
      "-addext", "keyUsage=critical,digitalSignature,nonRepudiation", "-out", "rsa.pem");
    run("req", "-new", "-key", "rsa.key", "-subj", "/CN=Version One", "-out", "v1.csr");
    run("x509", "-req", "-in", "v1.csr", "-signkey", "rsa.key", "-days", "30", "-set_serial", "0x7fffffffffffffffffff",
      "-out", "v1.pem");
    run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec.key");
    run("req", "-x509", "-new", "-key", "ec.key", "-subj", "/CN=Elliptic", "-days", "30", "-out", "ec.pem");
    const read = (name) => readFileSync(join(dir, name), "utf8");
    generated = { rsaKey: read("rsa.key"), rsa: read("rsa.pem"), v1: read("v1.pem"), ec: read("ec.pem") };
    return generated;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
let haveOpenssl = true;
try {
  execFileSync("openssl", ["version"], { stdio: "ignore" });
} catch {
  haveOpenssl = false;
}

// DER element with the given tag and content, in the shortest length form.
function tlv(tag, content) {
  const n = content.length;
  let length;
  if (n < 0x80) length = [n];
  else if (n < 0x100) length = [0x81, n];
  else if (n < 0x10000) length = [0x82, n >> 8, n & 0xff];
  else length = [0x83, n >> 16, (n >> 8) & 0xff, n & 0xff];
  return new Uint8Array([tag, ...length, ...content]);
}
const seq = (...parts) => tlv(0x30, parts.flatMap((p) => [...p]));

describe("subjectPublicKeyInfo", () => {
  const ccaFiles = ["root", "intermediate"].flatMap((sub) =>
    readdirSync(join(root, "data", "cca", sub)).map((name) => join(root, "data", "cca", sub, name)),
  );

  test("finds the key of every CCA India certificate carried by the agent", () => {
    assert.ok(ccaFiles.length >= 2);
    for (const file of ccaFiles) {
      for (const pem of pemBlocks(readFileSync(file, "utf8"))) {
        const der = derOf(pem);
        assert.deepEqual(subjectPublicKeyInfo(der), referenceSpki(der), file);
      }
    }
  });

  test("finds the key of generated certificates: v3 RSA, v1 without a version, elliptic curve", { skip: !haveOpenssl }, () => {
    const { rsa, v1, ec } = generate();
    for (const pem of [rsa, v1, ec]) {
      const der = derOf(pem);
      assert.deepEqual(subjectPublicKeyInfo(der), referenceSpki(der));
    }
    assert.equal(derOf(v1)[8], 0x02, "the v1 certificate starts its tbsCertificate with the serial number");
  });

  test("reads the long length forms and accepts Base64", () => {
    const key = seq(seq(new Uint8Array([6, 1, 42])), tlv(0x03, new Uint8Array(300)));
    const bigSubject = seq(tlv(0x0c, new Uint8Array(70000).fill(65)));
    const tbs = seq(tlv(0xa0, tlv(0x02, [2])), tlv(0x02, [1]), seq(), seq(), seq(), bigSubject, key);
    const cert = seq(tbs, seq(), tlv(0x03, [0]));
    assert.deepEqual(subjectPublicKeyInfo(cert), key);
    assert.deepEqual(subjectPublicKeyInfo(Buffer.from(cert).toString("base64")), key);
  });

  const key = seq(seq(), tlv(0x03, [0]));
  const good = () => seq(seq(tlv(0x02, [1]), seq(), seq(), seq(), seq(), key), seq(), tlv(0x03, [0]));
  const malformed = [
    { name: "empty input", der: new Uint8Array(0) },
    { name: "not a SEQUENCE", der: tlv(0x31, []) },
    { name: "cut short", der: good().subarray(0, 20) },
    { name: "bytes after the certificate", der: new Uint8Array([...good(), 0]) },
    { name: "indefinite length", der: new Uint8Array([0x30, 0x80, 0, 0]) },
    { name: "a length of five bytes", der: new Uint8Array([0x30, 0x85, 0, 0, 0, 0, 1, 0]) },
    { name: "a length past the end", der: new Uint8Array([0x30, 0x82, 0xff, 0xff, 0x30, 0x00]) },
    { name: "no serial number", der: seq(seq(seq(), seq(), seq(), seq(), key)) },
    { name: "no SubjectPublicKeyInfo", der: seq(seq(tlv(0x02, [1]), seq(), seq(), seq(), seq())) },
    { name: "a multi-byte tag", der: seq(seq(new Uint8Array([0x1f, 0x81, 0x01, 0x00]))) },
    {
      name: "an inner element past its container",
      der: seq(new Uint8Array([0x30, 0x04, 0x02, 0x05, 1, 2]), new Uint8Array([0, 0, 0])),
    },
  ];
  for (const m of malformed) {
    test(`refuses ${m.name}`, () => {
      assert.throws(() => subjectPublicKeyInfo(m.der), /DER/);
    });
  }
});

describe("the certificate asked for", { skip: !haveOpenssl }, () => {
  test("signDigest refuses a certificate whose SHA-1 is not the thumbprint asked for", async () => {
    const { rsa, rsaKey, ec } = generate();
    const digest = createHash("sha256").update("invoice 42").digest();
    const signature = nodeSign("sha1", digest, rsaKey).toString("base64");
    const certificate = Buffer.from(derOf(rsa));
    const thumbprint = createHash("sha1").update(certificate).digest("hex");
    const agent = new TavroAgent(AGENT, 13913, health);
    stubFetch(() => json({ signature, certificate: certificate.toString("base64"), thumbprint }));
    const signed = await agent.signDigest(digest, thumbprint);
    assert.equal(signed.thumbprint, thumbprint);
    assert.equal(await verifySignature(signed), true);
    // The agent answers with another certificate (and echoes the thumbprint).
    stubFetch(() => json({ signature, certificate: Buffer.from(derOf(ec)).toString("base64"), thumbprint }));
    const error = await failure(agent.signDigest(digest, thumbprint));
    assert.equal(error.kind, ErrorKind.CERTIFICATE_MISMATCH);
    assert.equal(await verifySignature({ ...signed, thumbprint: "0".repeat(40) }), false);
  });
});

describe("verifySignature", { skip: !haveOpenssl }, () => {
  test("accepts the certificate's RSA PKCS#1 v1.5 SHA-1 signature over the 32 digest bytes, nothing else", async () => {
    const { rsa, rsaKey, ec } = generate();
    const digest = createHash("sha256").update("invoice 42").digest();
    const signature = nodeSign("sha1", digest, rsaKey);
    const certificate = derOf(rsa);
    assert.equal(await verifySignature({ digest, signature, certificate }), true);
    assert.equal(
      await verifySignature({
        digest: digest.toString("base64"),
        signature: signature.toString("base64"),
        certificate: Buffer.from(certificate).toString("base64"),
      }),
      true,
    );
    const changed = Buffer.from(signature);
    changed[10] ^= 1;
    assert.equal(await verifySignature({ digest, signature: changed, certificate }), false);
    const otherDigest = Buffer.from(digest);
    otherDigest[0] ^= 1;
    assert.equal(await verifySignature({ digest: otherDigest, signature, certificate }), false);
    // SHA-256 instead of SHA-1 inside the signature.
    assert.equal(await verifySignature({ digest, signature: nodeSign("sha256", digest, rsaKey), certificate }), false);
    assert.equal(await verifySignature({ digest, signature, certificate: derOf(ec) }), false);
    assert.equal(await verifySignature({ digest, signature, certificate: new Uint8Array([0x30, 0]) }), false);
    assert.equal(await verifySignature({ digest: digest.toString("hex"), signature, certificate }), true);
  });
});
