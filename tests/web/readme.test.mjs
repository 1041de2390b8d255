// The README examples run as written: every ```js and ```html block of web/README.md and of
// the repository's README.md is copied out and run against the built package (installed by
// its name into a scratch folder), the page examples against a stand-in signer that signs for
// real, the server example on what the page example returned. Needs `npm run build` in web/.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, sign as nodeSign } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import vm from "node:vm";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const web = join(root, "web");
const { indianChain, pem } = await import(join(here, "x509-builder.mjs"));

/** The fenced blocks of a Markdown file, with their language. */
function blocks(file) {
  const text = readFileSync(file, "utf8");
  return [...text.matchAll(/^```(js|html)\n([\s\S]*?)^```$/gm)].map(([, lang, code]) => ({ lang, code }));
}

const chain = indianChain();
const leaf = Buffer.from(chain.leaf);
const thumbprint = createHash("sha1").update(leaf).digest("hex");
const health = { ok: true, host: "tavro-sign", version: "1.1.2", backend: "pkcs11", capabilities: ["certificates", "sign"] };
const listed = { thumbprint, commonName: "RAVI KUMAR", issuer: "CN=SafeScrypt sub-CA for Document Signer 2022" };

// A signer on 13913 that answers as the agent does and signs with the chain's leaf key.
function agentFetch(url, init = {}) {
  const { pathname, port } = new URL(url);
  if (port !== "13913") return Promise.reject(new TypeError("Failed to fetch"));
  const reply = (value) => Promise.resolve(new Response(JSON.stringify(value), { status: 200, headers: { "Content-Type": "application/json" } }));
  if (pathname === "/health") return reply(health);
  if (pathname === "/certificates") return reply({ certificates: [listed], rejected: [] });
  const body = JSON.parse(init.body);
  const signature = nodeSign("sha1", Buffer.from(body.digest, "hex"), chain.keys.leaf.privateKey);
  return reply({ signature: signature.toString("base64"), certificate: leaf.toString("base64"), thumbprint: body.thumbprint });
}

let scratch;
const saved = {};
before(() => {
  scratch = mkdtempSync(join(tmpdir(), "tavro-readme-"));
  mkdirSync(join(scratch, "node_modules"));
  symlinkSync(web, join(scratch, "node_modules", "tavro-sign"));
  writeFileSync(join(scratch, "package.json"), '{"type": "module"}\n');
  writeFileSync(join(scratch, "ca-certificates.pem"), pem(chain.ca) + pem(chain.subCa));
  for (const name of ["fetch", "location", "isSecureContext", "navigator"]) saved[name] = Object.getOwnPropertyDescriptor(globalThis, name);
  globalThis.fetch = agentFetch;
  for (const [name, value] of Object.entries({ location: { hostname: "localhost" }, isSecureContext: true, navigator: {} })) {
    Object.defineProperty(globalThis, name, { value, configurable: true, writable: true });
  }
  saved.cwd = process.cwd();
  process.chdir(scratch);
});
after(() => {
  process.chdir(saved.cwd);
  for (const [name, d] of Object.entries(saved)) {
    if (name === "cwd") continue;
    if (d) Object.defineProperty(globalThis, name, d);
    else delete globalThis[name];
  }
  rmSync(scratch, { recursive: true, force: true });
});

let counter = 0;
async function load(code) {
  const file = join(scratch, `example-${++counter}.mjs`);
  writeFileSync(file, code);
  return import(pathToFileURL(file).href);
}

describe("web/README.md", () => {
  const found = blocks(join(web, "README.md"));
  const js = found.filter((b) => b.lang === "js");
  const pageExample = js.find((b) => b.code.includes("signForPortal"));
  const serverExample = js.find((b) => b.code.includes("checkSignature"));

  test("holds the examples this test runs, and no other", () => {
    assert.equal(found.length, 4, found.map((b) => b.code.split("\n")[0]).join(" | "));
    assert.ok(pageExample && serverExample);
  });

  test("the page example signs; the server example checks it, naming the CA its trust set lacks", async () => {
    const said = [];
    const { signForPortal } = await load(pageExample.code);
    const body = await signForPortal("Invoice 42: pay ₹1,000", (text) => said.push(text));
    assert.deepEqual(said, []);
    assert.equal(body.thumbprint, thumbprint);
    const { checkSignature } = await load(serverExample.code);
    // The example's trust is the shipped CCA set with ca-certificates.pem (this chain's CA and
    // sub-CA): the test root is not the CCA's, so the chain stops there, and says so.
    const checked = checkSignature("Invoice 42: pay ₹1,000", body);
    assert.equal(checked.accepted, false);
    assert.match(checked.reason, /its issuer "CN=CCA India 2022 \(test\),O=India PKI,C=IN" is not among the CA certificates/);
    assert.equal(checkSignature("Invoice 43", body).reason, "the signature does not verify against the certificate");
    // What else the page puts in its body changes nothing: the digest, the time and the rules are the server's.
    const forged = { ...body, digest: createHash("sha256").update("Invoice 42: pay ₹1,000", "utf8").digest("hex"),
      requireChainVerified: false, now: 0 };
    assert.equal(checkSignature("Invoice 43", forged).reason, "the signature does not verify against the certificate");
  });

  test("the page example tells the person when the signer is not there", async () => {
    const said = [];
    globalThis.fetch = () => Promise.reject(new TypeError("Failed to fetch"));
    try {
      const { signForPortal } = await load(pageExample.code);
      const pending = signForPortal("x", (text) => said.push(text));
      await new Promise((resolve) => setTimeout(resolve, 100));
      globalThis.fetch = agentFetch; // the signer is started: the example goes on by itself
      assert.equal((await pending).thumbprint, thumbprint);
      assert.match(said[0], /not running/);
    } finally {
      globalThis.fetch = agentFetch;
    }
  });

  test("the words example: a function of the error's details", async () => {
    const old = { ...health, version: "1.0.9" };
    globalThis.fetch = (url) => (new URL(url).port === "13913" ? Promise.resolve(new Response(JSON.stringify(old))) : Promise.reject(new TypeError("x")));
    try {
      const { find } = await load(js.find((b) => b.code.includes("messages:")).code);
      await assert.rejects(find(), { kind: "update-required", message: "Please update the signer: this computer has 1.0.9." });
    } finally {
      globalThis.fetch = agentFetch;
    }
  });

  test("the classic-script example, with the global build", async () => {
    const html = found.find((b) => b.lang === "html").code;
    const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    const who = { textContent: "" };
    const context = vm.createContext({
      fetch: agentFetch, Response, TextEncoder, DOMException, AbortController, setTimeout, clearTimeout, crypto, atob, btoa,
      location: { hostname: "localhost" }, isSecureContext: true, navigator: {}, console,
      document: { getElementById: (id) => (id === "who" ? who : null) },
    });
    context.globalThis = context;
    vm.runInContext(readFileSync(join(web, "dist", "tavro-sign.global.js"), "utf8"), context);
    for (const script of scripts) vm.runInContext(script, context);
    for (let i = 0; i < 50 && who.textContent === ""; i++) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(who.textContent, "RAVI KUMAR");
  });
});

describe("README.md", () => {
  test("the page example signs and checks the signature", async () => {
    const found = blocks(join(root, "README.md")).filter((b) => b.lang === "js");
    assert.equal(found.length, 1);
    const { sign } = await load(found[0].code);
    const signed = await sign("Invoice 42");
    assert.equal(signed.thumbprint, thumbprint);
  });
});
