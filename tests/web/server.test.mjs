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
const server = await import(join(web, "src", "server", "index.js"));
const { verifySignedDigest, describeCertificate, ccaIndiaTrust, makeTrust, extendTrust, eligible, REASONS, parseCertificate, cmsSignedData } =
  server;
const { certificate: buildCertificate, indianChain, newKey, pem } = await import(join(here, "x509-builder.mjs"));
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

  test("the package is publishable: license, files, exports with types, only the global build has side effects", () => {
    const pkg = JSON.parse(readFileSync(join(web, "package.json"), "utf8"));
    assert.equal(pkg.private, undefined);
    // A bundler keeps `import "tavro-sign/global"` only when the file is named here.
    assert.deepEqual(pkg.sideEffects, [pkg.exports["./global"].default]);
    assert.equal(pkg.license, "UNLICENSED"); // installer/debian/copyright: all rights reserved
    assert.match(readFileSync(join(root, "installer", "debian", "copyright"), "utf8"), /License: proprietary/);
    assert.equal(pkg.exports["."].types, "./tavro-sign.d.ts");
    assert.equal(pkg.exports["./server"].types, "./server.d.ts");
    assert.equal(pkg.exports["./global"].types, "./global.d.ts");
    for (const file of pkg.files) assert.ok(existsSync(join(web, file)), file);
    assert.deepEqual(Object.keys(pkg.dependencies ?? {}), []);
  });

  test("the words are the agent's: the committed module is what the data file gives", () => {
    assert.equal(readFileSync(join(web, "src", "generated", "words.js"), "utf8"), build.wordsModule());
    const words = JSON.parse(readFileSync(join(root, "data", "certmeta", "words.json"), "utf8"));
    assert.deepEqual(Object.keys(REASONS), words.reasons.map((r) => r.key));
    assert.deepEqual(Object.keys(REASONS), ["noPrivateKey", "notInDate", "noDigitalSignature", "isCA", "noChain", "notIndian"]);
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
      name: "the demo chain against the CCA India set, naming the issuer it lacks",
      input: () => signed({ trust: ccaIndiaTrust() }),
      reason: `${REASONS.noChain}: its issuer "CN=TAVRO Demo CA (not for real signatures),O=TAVRO Demo,C=IN" is not among the CA certificates this check holds (add them with ccaIndiaTrust({ intermediates }))`,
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

describe("a genuine-shaped chain whose sub-CA the check does not carry", () => {
  const chain = indianChain();
  const digest = createHash("sha256").update("Form 16, FY 2025-26").digest();
  const signed = (trust) => ({
    digest,
    signature: nodeSign("sha1", digest, chain.keys.leaf.privateKey).toString("base64"),
    certificate: chain.leaf.toString("base64"),
    thumbprint: createHash("sha1").update(chain.leaf).digest("hex").toUpperCase(),
    trust,
    now: chain.inside,
  });
  const carried = makeTrust({ roots: [pem(chain.root)], intermediates: [pem(chain.ca)] });

  test("refused, naming the sub-CA that is not among the certificates the check holds", () => {
    const result = verifySignedDigest(signed(carried));
    assert.equal(result.ok, false);
    assert.equal(
      result.reason,
      `${REASONS.noChain}: its issuer "CN=SafeScrypt sub-CA for Document Signer 2022,O=Sify Technologies Limited,C=IN" is not among the CA certificates this check holds (add them with ccaIndiaTrust({ intermediates }))`,
    );
    assert.equal(result.certificate.looksLikeIndianCa, true);
  });

  test("accepted once the portal supplies the sub-CA: as PEM, as DER, or both CAs in one bundle", () => {
    for (const [form, trust] of [
      ["PEM", extendTrust(carried, [pem(chain.subCa)])],
      ["DER", extendTrust(carried, [chain.subCa])],
      ["a bundle", extendTrust(makeTrust({ roots: [pem(chain.root)] }), [pem(chain.ca) + pem(chain.subCa)])],
    ]) {
      const result = verifySignedDigest(signed(trust));
      assert.equal(result.reason, "", form);
      assert.equal(result.ok, true, form);
    }
  });

  test("a supplied CA that is present twice is carried once; the roots stay the same", () => {
    const twice = extendTrust(carried, [pem(chain.ca), pem(chain.subCa)]);
    assert.equal(twice.intermediates.length, 2);
    assert.equal(twice.roots, carried.roots);
  });

  test("ccaIndiaTrust({ intermediates }) keeps the shipped set and adds the portal's certificates", () => {
    const shipped = ccaIndiaTrust();
    const extended = ccaIndiaTrust({ intermediates: [pem(chain.subCa)] });
    assert.equal(extended.roots, shipped.roots);
    assert.equal(extended.intermediates.length, shipped.intermediates.length + 1);
    assert.equal(ccaIndiaTrust(), shipped);
    // Added certificates count only when they chain to the pinned root: this test root is not it.
    assert.equal(verifySignedDigest(signed(extended)).ok, false);
  });

  test("on a server the private-key rule does not apply; with checkPrivateKey it is the agent's", () => {
    const info = describeCertificate(pem(chain.leaf), { now: chain.inside, trust: extendTrust(carried, [chain.subCa]) });
    assert.equal(info.hasPrivateKey, false);
    assert.deepEqual(eligible(info), { eligible: true, reason: "" });
    assert.deepEqual(eligible(info, { checkPrivateKey: true }), { eligible: false, reason: REASONS.noPrivateKey });
  });
});

describe("key usage, read as the agent reads it (tests/fixtures/data/key-usage.json)", () => {
  const table = JSON.parse(readFileSync(join(root, "tests", "fixtures", "data", "key-usage.json"), "utf8"));
  const root_ = newKey();
  const ca = newKey();
  const leafKey = newKey();
  const rootName = [["C", "IN"], ["CN", "Key Usage Root"]];
  const caName = [["C", "IN"], ["CN", "Key Usage CA"]];
  const trustRoot = makeTrust({ roots: [buildCertificate({ subject: rootName, key: root_, keyUsage: "0106", ca: true })] });
  const now = Date.UTC(2026, 0, 1);
  for (const row of table) {
    test(row.name, () => {
      const leaf = buildCertificate({ subject: [["CN", "Leaf"]], issuer: rootName, key: leafKey, signer: root_, keyUsage: row.bits });
      assert.equal(describeCertificate(leaf, { now, trust: trustRoot }).digitalSignature, row.digitalSignature, "as a leaf");
      // The same bits on a CA that issues a leaf: the chain holds only when they allow issuing.
      const caCert = buildCertificate({ subject: caName, issuer: rootName, key: ca, signer: root_, keyUsage: row.bits, ca: true });
      const issued = buildCertificate({ subject: [["CN", "Issued"]], issuer: caName, key: leafKey, signer: ca });
      const trust = extendTrust(trustRoot, [caCert]);
      assert.equal(describeCertificate(issued, { now, trust }).chainVerified, row.mayIssue, "as an issuer");
    });
  }
});

describe("what the page sends never makes the check throw", () => {
  const key = newKey();
  const subject = [["C", "IN"], ["O", "Test"], ["CN", "Odd"]];

  test("a public key that cannot be decoded is a refusal with its reason", () => {
    const spki = Buffer.concat([Buffer.from([0x30, 0x12, 0x30, 0x0d, 0x06, 0x09]), Buffer.from("2a864886f70d010101", "hex"),
      Buffer.from([0x05, 0x00, 0x03, 0x01, 0x00])]);
    const der = buildCertificate({ subject, key, spki });
    const result = verifySignedDigest({ digest: "00".repeat(32), signature: "AAAA", certificate: der, thumbprint: createHash("sha1").update(der).digest("hex") });
    assert.equal(result.ok, false);
    assert.match(result.reason, /^the certificate.s public key cannot be read: /);
  });

  test("GeneralizedTime years 0000-0099 stay those years", () => {
    const der = buildCertificate({ subject, key, notBefore: { tag: 0x18, text: "00500101000000Z" }, notAfter: { tag: 0x18, text: "00990101000000Z" } });
    const info = describeCertificate(der, { now: Date.UTC(2026, 0, 1) });
    assert.equal(info.validFrom, "0050-01-01T00:00:00Z");
    assert.equal(info.validTo, "0099-01-01T00:00:00Z");
    assert.equal(info.inDate, false);
  });

  test("3,000 single-byte mutations of a genuine certificate: always an answer, never a throw", () => {
    const original = parseCertificate(ccaFile("intermediate", "ncode-dsc-subca-2022.pem")).der;
    let seed = 26;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    for (let i = 0; i < 3000; i++) {
      const der = Buffer.from(original);
      der[Math.floor(random() * der.length)] = Math.floor(random() * 256);
      const result = verifySignedDigest({ digest: "00".repeat(32), signature: "AAAA", certificate: der, thumbprint: createHash("sha1").update(der).digest("hex"), now: Date.UTC(2026, 0, 1) });
      assert.equal(result.ok, false);
      assert.equal(typeof result.reason, "string");
    }
  });
});

describe("cmsSignedData: a signature any PKI tool reads", () => {
  const digest = createHash("sha256").update("Invoice 42: pay ₹1,000").digest();
  const cms = (over = {}) =>
    cmsSignedData({
      digest: digest.toString("hex"),
      signature: nodeSign("sha1", digest, fixture.leafKey).toString("base64"),
      certificate: Buffer.from(parseCertificate(fixture.leaf).der).toString("base64"),
      ...over,
    });
  const verify = (file, ...args) =>
    execFileSync("openssl", ["cms", "-verify", "-binary", "-in", file, "-CAfile", join(fixture.dir, "demo-ca.pem"), ...args], {
      stdio: ["ignore", "pipe", "pipe"],
    });

  test("openssl cms -verify accepts the DER and the PEM form and gives back the 32 digest bytes", () => {
    writeFileSync(join(fixture.dir, "demo-ca.pem"), fixture.demoCA);
    const { der, pem: text } = cms();
    writeFileSync(join(fixture.dir, "signature.p7s"), der);
    writeFileSync(join(fixture.dir, "signature.pem"), text);
    assert.deepEqual(verify(join(fixture.dir, "signature.p7s"), "-inform", "DER"), digest);
    assert.deepEqual(verify(join(fixture.dir, "signature.pem"), "-inform", "PEM"), digest);
    assert.match(text, /^-----BEGIN CMS-----\n[A-Za-z0-9+/=\n]+-----END CMS-----\n$/);
  });

  test("openssl refuses it for a signature over another digest", () => {
    writeFileSync(join(fixture.dir, "demo-ca.pem"), fixture.demoCA);
    const other = createHash("sha256").update("Invoice 43").digest();
    writeFileSync(join(fixture.dir, "forged.p7s"), cms({ signature: nodeSign("sha1", other, fixture.leafKey) }).der);
    assert.throws(() => verify(join(fixture.dir, "forged.p7s"), "-inform", "DER"));
  });
});
