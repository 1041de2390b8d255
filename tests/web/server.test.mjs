// Tests of tavro-sign/server (web/server.js), the portal's own check of a signature: the
// genuine CCA India certificates the agent embeds (their chains to the pinned root), the demo
// chain of scripts/make-demo-cert.sh signing for real, and the refusals; and of the package
// build's checks (version in step with the agent, the pin). Needs web/dist/cca-trust.js:
// `npm run build` in web/ (scripts/test-browser.sh does it).
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, sign as nodeSign } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const web = join(root, "web");
if (!existsSync(join(web, "dist", "cca-trust.js"))) {
  throw new Error("web/dist/cca-trust.js is missing: run `npm ci && npm run build` in web/ first");
}
const server = await import(join(web, "server.js"));
const { verifySignedDigest, describeCertificate, ccaIndiaTrust, makeTrust, eligible, REASONS, parseCertificate } = server;
const build = await import(join(web, "build.mjs"));
const { CCA_ROOT_PINS } = await import(join(web, "dist", "cca-trust.js"));

const DAY = 86400000;
const ccaFile = (sub, name) => readFileSync(join(root, "data", "cca", sub, name), "utf8");

describe("the genuine CCA India certificates", () => {
  const intermediates = readdirSync(join(root, "data", "cca", "intermediate")).sort();
  const inside = Date.UTC(2026, 5, 1);

  test("every intermediate the agent embeds chains to the pinned root, and none may sign", () => {
    assert.ok(intermediates.length >= 10);
    for (const name of intermediates) {
      const info = describeCertificate(ccaFile("intermediate", name), { now: inside, hasPrivateKey: true });
      assert.equal(info.chainVerified, true, name);
      assert.equal(info.isCa, true, name);
      assert.equal(info.looksLikeIndianCa, true, name);
      assert.equal(eligible(info).eligible, false, name);
    }
  });

  test("the root's description reads as the agent's", () => {
    const info = describeCertificate(ccaFile("root", "cca-india-2022.pem"), { now: inside });
    assert.equal(info.subject, "CN=CCA India 2022,O=India PKI,C=IN");
    assert.equal(info.issuer, info.subject);
    assert.equal(info.validFrom.slice(0, 10), "2022-02-02");
    assert.equal(info.chainVerified, true);
  });

  const outside = [
    { name: "after the root's end (2042)", now: Date.UTC(2045, 0, 1) },
    { name: "before the sub-CAs' start", now: Date.UTC(2021, 0, 1) },
  ];
  for (const o of outside) {
    test(`no chain ${o.name}`, () => {
      const info = describeCertificate(ccaFile("intermediate", "ncode-dsc-subca-2022.pem"), { now: o.now });
      assert.equal(info.chainVerified, false);
    });
  }

  test("without its CA, a sub-CA does not chain", () => {
    const trust = makeTrust({
      roots: [ccaFile("root", "cca-india-2022.pem")],
      intermediates: intermediates.filter((n) => n !== "ncode-ca-2022.pem").map((n) => ccaFile("intermediate", n)),
    });
    const info = describeCertificate(ccaFile("intermediate", "ncode-dsc-subca-2022.pem"), { now: inside, trust });
    assert.equal(info.chainVerified, false);
  });

  test("a root that differs from the pinned one is refused, naming its fingerprint", () => {
    const der = Buffer.from(parseCertificate(ccaFile("root", "cca-india-2022.pem")).der);
    der[der.length - 1] ^= 1; // in the signature: it still parses
    assert.throws(
      () => makeTrust({ roots: [der], pins: CCA_ROOT_PINS }),
      new RegExp(`root "CCA India 2022" is not pinned \\(sha256 ${createHash("sha256").update(der).digest("hex")}\\)`),
    );
    assert.equal(ccaIndiaTrust().roots.length, 1);
  });
});

describe("the package build's checks", () => {
  test("the package's version is the agent's", () => {
    const pkg = JSON.parse(readFileSync(join(web, "package.json"), "utf8"));
    assert.equal(pkg.version, build.agentVersion());
    assert.equal(build.agentVersion("project(x VERSION 2.0.1 LANGUAGES CXX)"), "2.0.1");
  });

  test("the shipped pin is the agent's, and a root the agent does not pin fails the build", () => {
    assert.deepEqual([...CCA_ROOT_PINS], build.agentPins());
    assert.throws(() => build.trustModule({ pins: ["0".repeat(64)] }), /cca-india-2022\.pem is not pinned/);
  });

  test("the package is publishable: license, files, exports with types, no side effects", () => {
    const pkg = JSON.parse(readFileSync(join(web, "package.json"), "utf8"));
    assert.equal(pkg.private, undefined);
    assert.equal(pkg.sideEffects, false);
    assert.equal(pkg.license, "UNLICENSED"); // installer/debian/copyright: all rights reserved
    assert.match(readFileSync(join(root, "installer", "debian", "copyright"), "utf8"), /License: proprietary/);
    assert.equal(pkg.exports["."].types, "./tavro-sign.d.ts");
    assert.equal(pkg.exports["./server"].types, "./server.d.ts");
    for (const file of pkg.files) assert.ok(existsSync(join(web, file)), file);
    assert.deepEqual(Object.keys(pkg.dependencies ?? {}), []);
  });
});

// The demo chain of scripts/make-demo-cert.sh (demo CA, leaf with its key), and a root and
// leaf of another hierarchy made here.
let fixture;
before(() => {
  const dir = mkdtempSync(join(tmpdir(), "tavro-server-"));
  const run = (cmd, ...args) => execFileSync(cmd, args, { cwd: dir, stdio: ["ignore", "pipe", "pipe"] }).toString();
  const [p12, passfile, rootsDir] = run(join(root, "scripts", "make-demo-cert.sh"), dir).trim().split("\n");
  const leafKey = run("openssl", "pkcs12", "-in", p12, "-passin", `file:${passfile}`, "-nocerts", "-nodes");
  const leaf = run("openssl", "pkcs12", "-in", p12, "-passin", `file:${passfile}`, "-clcerts", "-nokeys");
  run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-subj",
    "/C=IN/O=TAVRO Demo/CN=TAVRO Demo CA (not for real signatures)", "-days", "30", "-out", "other.pem",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "stranger.key", "-subj", "/C=IN/O=TAVRO Demo/CN=DEMO SIGNER",
    "-out", "stranger.csr");
  writeFileSync(join(dir, "leaf.ext"), "keyUsage=critical,digitalSignature\n");
  run("openssl", "x509", "-req", "-in", "stranger.csr", "-CA", "other.pem", "-CAkey", "other.key", "-days", "20",
    "-extfile", "leaf.ext", "-out", "stranger.pem");
  fixture = {
    dir,
    leafKey,
    leaf,
    demoCA: readFileSync(join(rootsDir, "demo-ca.pem"), "utf8"),
    stranger: readFileSync(join(dir, "stranger.pem"), "utf8"),
    strangerKey: readFileSync(join(dir, "stranger.key"), "utf8"),
  };
});
after(() => rmSync(fixture.dir, { recursive: true, force: true }));

describe("verifySignedDigest: the demo chain", () => {
  const digest = createHash("sha256").update("Invoice 42: pay ₹1,000").digest();
  const der = (pem) => Buffer.from(parseCertificate(pem).der);
  const thumbprintOf = (pem) => createHash("sha1").update(der(pem)).digest("hex");
  // What the page sends: Base64 signature and certificate, as signDigest returns them.
  const signed = (over = {}) => {
    const leaf = over.leaf ?? fixture.leaf;
    return {
      digest: over.digest ?? digest.toString("hex"),
      signature: nodeSign("sha1", digest, over.key ?? fixture.leafKey).toString("base64"),
      certificate: der(leaf).toString("base64"),
      thumbprint: over.thumbprint ?? thumbprintOf(leaf),
      trust: over.trust ?? makeTrust({ roots: [fixture.demoCA] }),
      now: over.now ?? Date.now(),
      ...(over.requireChainVerified === undefined ? {} : { requireChainVerified: over.requireChainVerified }),
    };
  };

  test("accepts the demo leaf's signature, describing it as the agent does", () => {
    const result = verifySignedDigest(signed());
    assert.equal(result.reason, "");
    assert.equal(result.ok, true);
    assert.equal(result.certificate.commonName, "DEMO SIGNER");
    assert.equal(result.certificate.subject, "CN=DEMO SIGNER,O=TAVRO Demo,C=IN");
    assert.equal(result.certificate.chainVerified, true);
    assert.equal(result.certificate.hasPrivateKey, true);
  });

  test("takes the digest as bytes, 64 hexadecimal digits or Base64", () => {
    for (const form of [digest, digest.toString("hex").toUpperCase(), digest.toString("base64")]) {
      assert.equal(verifySignedDigest({ ...signed(), digest: form }).ok, true);
    }
  });

  const refusals = [
    {
      name: "a signature over another digest",
      input: () => ({ ...signed(), digest: createHash("sha256").update("Invoice 43").digest() }),
      reason: "the signature does not verify against the certificate",
    },
    {
      name: "a signature by another key",
      input: () => signed({ key: fixture.strangerKey }),
      reason: "the signature does not verify against the certificate",
    },
    {
      name: "a thumbprint other than the certificate's",
      input: () => signed({ thumbprint: "0".repeat(40) }),
      reason: "the certificate is not the one asked for (its thumbprint differs)",
    },
    {
      name: "an expired leaf (its CA still valid)",
      input: () => signed({ now: Date.now() + 800 * DAY }),
      reason: REASONS.notInDate,
    },
    {
      name: "a leaf not yet valid",
      input: () => signed({ now: Date.now() - 2 * DAY }),
      reason: REASONS.notInDate,
    },
    {
      name: "a chain to another root with the same name",
      input: () => signed({ leaf: fixture.stranger, key: fixture.strangerKey }),
      reason: REASONS.noChain,
    },
    {
      name: "the demo chain against the CCA India set",
      input: () => signed({ trust: ccaIndiaTrust() }),
      reason: REASONS.noChain,
    },
    {
      name: "the demo chain against the CCA India set, names allowed",
      input: () => signed({ trust: ccaIndiaTrust(), requireChainVerified: false }),
      reason: REASONS.notIndian,
    },
    { name: "a 16-byte digest", input: () => ({ ...signed(), digest: "ab".repeat(16) }), reason: "the digest must be 32 bytes (a SHA-256)" },
    {
      name: "a certificate that is not one",
      input: () => ({ ...signed(), certificate: "MAA=" }),
      reason: /^the certificate cannot be read: /,
    },
  ];
  for (const r of refusals) {
    test(`refuses ${r.name}`, () => {
      const result = verifySignedDigest(r.input());
      assert.equal(result.ok, false);
      if (r.reason instanceof RegExp) assert.match(result.reason, r.reason);
      else assert.equal(result.reason, r.reason);
    });
  }
});
