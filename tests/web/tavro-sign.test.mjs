// Tests of web/tavro-sign.js under Node's test runner, with fetch, navigator.permissions
// and location stubbed: how every failure is classified, the requests it sends, the DER
// walk to the SubjectPublicKeyInfo and the in-page signature check.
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
  TavroAgent,
  TavroSignError,
  ErrorKind,
  subjectPublicKeyInfo,
  verifySignature,
  localNetworkPermission,
} = await import(join(root, "web", "tavro-sign.js"));

const AGENT = "http://127.0.0.1:13913";
const health = { ok: true, host: "tavro-sign", version: "1.1.2", backend: "pkcs12", capabilities: ["certificates", "sign"] };

function json(value, status = 200) {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}

// The browser stand-in: `answer(url, init)` gives a Response, or null for a port where
// nothing listens (the fetch rejects like a refused connection). `corsRefused` ports answer
// no-cors requests only, as a browser shows an agent that refuses the page's origin.
let requests;
function stubFetch(answer, { corsRefused = [] } = {}) {
  globalThis.fetch = async (url, init = {}) => {
    requests.push({ url, init });
    const port = Number(new URL(url).port);
    const refused = new TypeError("Failed to fetch");
    if (init.mode === "no-cors") {
      if (corsRefused.includes(port)) return new Response(null, { status: 200 });
      const reply = answer(url, init);
      if (reply === null) throw refused;
      return reply;
    }
    if (corsRefused.includes(port)) throw refused;
    const reply = answer(url, init);
    if (reply === null) throw refused;
    return reply;
  };
}

// navigator.permissions knowing the given names with their states; other names throw
// TypeError as a browser does for a permission it does not know.
function stubPermissions(states) {
  const permissions = {
    async query({ name }) {
      if (!(name in states)) throw new TypeError(`unknown permission ${name}`);
      return { state: states[name] };
    },
  };
  Object.defineProperty(globalThis, "navigator", { value: { permissions }, configurable: true, writable: true });
}

function stubLocation(hostname) {
  Object.defineProperty(globalThis, "location", { value: { hostname }, configurable: true, writable: true });
}

const saved = {};
beforeEach(() => {
  requests = [];
  saved.fetch = globalThis.fetch;
  saved.navigator = Object.getOwnPropertyDescriptor(globalThis, "navigator");
  saved.location = Object.getOwnPropertyDescriptor(globalThis, "location");
  stubPermissions({});
  stubLocation("portal.example.in");
});
afterEach(() => {
  globalThis.fetch = saved.fetch;
  for (const name of ["navigator", "location"]) {
    if (saved[name]) Object.defineProperty(globalThis, name, saved[name]);
    else delete globalThis[name];
  }
});

async function kindOf(promise) {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof TavroSignError, `not a TavroSignError: ${error}`);
    return error;
  }
  assert.fail("expected a TavroSignError");
}

describe("findAgent", () => {
  test("takes the first port whose /health answers as tavro-sign, asking in order", async () => {
    stubFetch((url) => {
      if (url.includes(":13913")) return null;
      if (url.includes(":13914")) return json({ ok: true, host: "some-other-app" });
      return json(health);
    });
    const agent = await findAgent();
    assert.equal(agent.url, "http://127.0.0.1:13915");
    assert.equal(agent.version, "1.1.2");
    assert.deepEqual(
      requests.map((r) => r.url),
      ["http://127.0.0.1:13913/health", "http://127.0.0.1:13914/health", "http://127.0.0.1:13915/health"],
    );
    for (const { init } of requests) {
      assert.equal(init.targetAddressSpace, "loopback");
      assert.ok(init.signal, "every probe has a time limit");
    }
  });

  test("a port that never answers is given up after the time limit", async () => {
    globalThis.fetch = (url, init) =>
      new Promise((_, reject) => init.signal.addEventListener("abort", () => reject(init.signal.reason)));
    const started = Date.now();
    const keepAlive = setTimeout(() => {}, 5000); // the time-limit timers do not hold the process open
    const error = await kindOf(findAgent({ ports: [13913, 13914], timeoutMs: 50 }));
    clearTimeout(keepAlive);
    assert.equal(error.kind, ErrorKind.NOT_RUNNING);
    assert.ok(Date.now() - started < 1000);
  });

  const cases = [
    { name: "nothing listens", permissions: {}, expect: ErrorKind.NOT_RUNNING },
    { name: "only other programs answer", permissions: {}, others: true, expect: ErrorKind.NOT_RUNNING },
    { name: "permission denied", permissions: { "loopback-network": "denied" }, expect: ErrorKind.PERMISSION_DENIED },
    {
      name: "the older permission name, the newer one unknown",
      permissions: { "local-network-access": "denied" },
      expect: ErrorKind.PERMISSION_DENIED,
    },
    {
      name: "permission still to be asked, page on a public origin",
      permissions: { "loopback-network": "prompt" },
      expect: ErrorKind.PERMISSION_PROMPT,
    },
    {
      name: "permission still to be asked, page on loopback (no permission applies)",
      permissions: { "loopback-network": "prompt" },
      page: "localhost",
      expect: ErrorKind.NOT_RUNNING,
    },
    {
      name: "permission granted, nothing listens",
      permissions: { "loopback-network": "granted" },
      expect: ErrorKind.NOT_RUNNING,
    },
    { name: "the agent refuses this origin", permissions: {}, corsRefused: [13914], expect: ErrorKind.ORIGIN_NOT_ALLOWED },
    {
      name: "the agent refuses this origin, permission still to be asked",
      permissions: { "loopback-network": "prompt" },
      corsRefused: [13913],
      expect: ErrorKind.ORIGIN_NOT_ALLOWED,
    },
  ];
  for (const c of cases) {
    test(`classifies: ${c.name}`, async () => {
      stubPermissions(c.permissions);
      if (c.page) stubLocation(c.page);
      stubFetch(() => (c.others ? json({ host: "nginx" }) : null), { corsRefused: c.corsRefused ?? [] });
      const error = await kindOf(findAgent());
      assert.equal(error.kind, c.expect);
      assert.equal(error.status, 0);
      assert.ok(error.message.length > 0);
    });
  }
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

describe("agent replies", () => {
  const agent = () => new TavroAgent(AGENT, 13913, health, 50);
  const digest = new Uint8Array(32).fill(7);
  const thumbprint = "a".repeat(40);
  const replies = [
    { status: 403, error: "missing or disallowed Origin", expect: ErrorKind.ORIGIN_NOT_ALLOWED },
    { status: 403, error: "missing X-Tavro-Sign header", expect: ErrorKind.AGENT_ERROR },
    { status: 404, error: "no eligible certificate with that thumbprint is available", expect: ErrorKind.CERTIFICATE_NOT_FOUND },
    { status: 502, error: "the token declined or failed to sign: CKR_PIN_INCORRECT", expect: ErrorKind.TOKEN_FAILED },
    { status: 502, error: "the produced signature failed self-verification and was discarded", expect: ErrorKind.AGENT_ERROR },
    { status: 400, error: "digest is required", expect: ErrorKind.AGENT_ERROR },
    { status: 500, error: "could not read the certificate store", expect: ErrorKind.AGENT_ERROR },
    { status: 405, error: "POST only", expect: ErrorKind.AGENT_ERROR },
  ];
  for (const r of replies) {
    test(`sign: ${r.status} "${r.error}" is ${r.expect}, with the agent's text`, async () => {
      stubFetch(() => json({ error: r.error }, r.status));
      const error = await kindOf(agent().signDigest(digest, thumbprint));
      assert.equal(error.kind, r.expect);
      assert.equal(error.status, r.status);
      assert.equal(error.agentMessage, r.error);
    });
  }

  test("a reply that is not JSON is an agent error", async () => {
    stubFetch(() => new Response("404 page not found\n", { status: 404 }));
    assert.equal((await kindOf(agent().listCertificates())).kind, ErrorKind.AGENT_ERROR);
    stubFetch(() => new Response("<html>", { status: 200 }));
    assert.equal((await kindOf(agent().listCertificates())).kind, ErrorKind.AGENT_ERROR);
    stubFetch(() => json({ thumbprint }));
    assert.equal((await kindOf(agent().signDigest(digest, thumbprint))).kind, ErrorKind.AGENT_ERROR);
  });

  test("a request the browser refuses for this origin is origin-not-allowed", async () => {
    stubFetch(() => json(health), { corsRefused: [13913] });
    const error = await kindOf(agent().listCertificates());
    assert.equal(error.kind, ErrorKind.ORIGIN_NOT_ALLOWED);
    assert.equal(error.agentMessage, "");
  });

  test("an agent that went away is not-running; a denied permission wins", async () => {
    stubFetch(() => null);
    assert.equal((await kindOf(agent().signText("x", thumbprint))).kind, ErrorKind.NOT_RUNNING);
    stubPermissions({ "loopback-network": "denied" });
    assert.equal((await kindOf(agent().signText("x", thumbprint))).kind, ErrorKind.PERMISSION_DENIED);
  });

  test("no eligible certificate: no-certificate carrying the rejected ones, when asked for", async () => {
    const rejected = [{ thumbprint, commonName: "OLD", reason: "this certificate is expired or not yet valid" }];
    stubFetch(() => json({ certificates: [], rejected }));
    assert.deepEqual(await agent().listCertificates(), { certificates: [], rejected });
    const error = await kindOf(agent().listCertificates({ requireEligible: true }));
    assert.equal(error.kind, ErrorKind.NO_CERTIFICATE);
    assert.deepEqual(error.rejected, rejected);
  });

  test("signText sends the SHA-256 of the UTF-8 text, the thumbprint, the context and the header", async () => {
    const signature = Buffer.alloc(256, 1).toString("base64");
    const certificate = Buffer.from([0x30, 0x00]).toString("base64");
    stubFetch(() => json({ signature, certificate, thumbprint }));
    const signed = await agent().signText("invoice 42 — ₹1,000", thumbprint, "invoice 42");
    assert.equal(requests.length, 1);
    const { url, init } = requests[0];
    assert.equal(url, `${AGENT}/sign`);
    assert.equal(init.method, "POST");
    assert.equal(init.targetAddressSpace, "loopback");
    assert.equal(init.headers["X-Tavro-Sign"], "1");
    assert.equal(init.headers["Content-Type"], "application/json");
    const expected = createHash("sha256").update("invoice 42 — ₹1,000", "utf8").digest();
    assert.deepEqual(JSON.parse(init.body), { digest: expected.toString("hex"), thumbprint, context: "invoice 42" });
    assert.deepEqual(Buffer.from(signed.digest), expected);
    assert.equal(signed.signatureBase64, signature);
    assert.equal(signed.signature.length, 256);
  });

  test("listCertificates sends the header and no body", async () => {
    stubFetch(() => json({ certificates: [], rejected: [] }));
    await agent().listCertificates();
    const { url, init } = requests[0];
    assert.equal(url, `${AGENT}/certificates`);
    assert.equal(init.headers["X-Tavro-Sign"], "1");
    assert.equal(init.body, undefined);
  });

  test("a digest that is not 32 bytes is refused before any request", async () => {
    stubFetch(() => json({}));
    await assert.rejects(agent().signDigest(new Uint8Array(20), thumbprint), RangeError);
    assert.equal(requests.length, 0);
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
  });
});
