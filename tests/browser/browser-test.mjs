// The road from a real browser page to a verified signature, in Debian's Chromium (over the
// DevTools protocol) and Debian's Firefox ESR (over WebDriver BiDi, its own remote agent):
// starts the agent with a PKCS#12 demo store, serves web/ over HTTP and, on a public address,
// over HTTPS, and drives the demo page and the module in each browser. Checks the allowed flow
// to "verified" (and the portal server's own check of that signature), a refused origin, a
// stopped agent, a page that is not a secure context, a public HTTPS page while the browser's
// local-network permission reads "prompt" (stopped agent: "not running" at once; running
// agent: a grant while the probe waits goes straight on to "verified"), the signing time
// limit and an aborted signal, an agent older than minVersion, the Hindi words, and the
// packed package's classic script.
//
// Environment: TAVRO_SIGN_EXE (the agent), TAVRO_DEMO_P12, TAVRO_DEMO_ROOTS,
// TAVRO_SIGN_P12_PASSWORD, TAVRO_BROWSER_OUT (screenshots and logs), TAVRO_PACKAGE_DIR (the
// installed tarball), TAVRO_BROWSERS (default "chromium firefox"), CHROMIUM, FIREFOX,
// TAVRO_PUBLIC_HOST (an address on the loopback device of the test's own network namespace;
// empty: the public-page checks are skipped). Chromium needs an X display (xvfb-run): only a
// window shows its permission prompt. Run it inside a private network namespace: it uses the
// agent's fixed ports.
import { spawn, execFileSync } from "node:child_process";
import { createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { createServer as createTcpServer } from "node:net";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, dirname, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { Browser as Chromium, delay } from "./cdp.mjs";
import { Firefox } from "./bidi.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const webRoot = join(here, "..", "..", "web");
const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`browser test: ${name} is not set`);
  return value;
};
const exe = env("TAVRO_SIGN_EXE");
const out = env("TAVRO_BROWSER_OUT");
const packageDir = process.env.TAVRO_PACKAGE_DIR || "";
const browsers = (process.env.TAVRO_BROWSERS || "chromium firefox").split(/\s+/).filter(Boolean);
const webPort = 8765;
const httpsPort = 8443;
const silentPort = 13999;
const publicHost = process.env.TAVRO_PUBLIC_HOST || "";
const publicOrigin = publicHost ? `https://${publicHost}:${httpsPort}` : "";
// A second public origin: its permission starts at "prompt" again (the first one's is granted
// by then), and it embeds the first in a frame without allow="loopback-network".
const secondPort = 8444;
const secondOrigin = publicHost ? `https://${publicHost}:${secondPort}` : "";

mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "tavro-browser-"));
const children = [];
const closers = [];
let failures = 0;
let checks = 0;
const figures = [];

function check(name, ok, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${detail ? `: ${detail}` : ""}`);
  checks++;
  if (!ok) failures++;
  return ok;
}

function start(command, args, options) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  const record = { child, output: "", exited: new Promise((resolve) => child.once("exit", resolve)) };
  child.stdout.on("data", (d) => (record.output += d));
  child.stderr.on("data", (d) => (record.output += d));
  children.push(record);
  return record;
}

async function stop(record) {
  if (!record || record.child.exitCode !== null || record.child.signalCode !== null) return;
  record.child.kill("SIGTERM");
  const done = await Promise.race([record.exited.then(() => true), delay(5000).then(() => false)]);
  if (!done) {
    record.child.kill("SIGKILL");
    await record.exited;
  }
}

async function waitForHttp(url, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    try {
      const response = await fetch(url, { signal: AbortSignal.timeout(500) });
      if (response.ok) return true;
    } catch {
      // not yet
    }
    await delay(100);
  }
  return false;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// ---- The web server: web/ over HTTP on every address and over HTTPS on the public one, the
// installed package under /pkg/, and a page that loads its classic script. ----

const types = { ".js": "text/javascript; charset=utf-8", ".html": "text/html; charset=utf-8", ".css": "text/css" };
const classicPage = `<!doctype html><meta charset="utf-8"><title>classic</title>
<script src="/pkg/dist/tavro-sign.global.js"></script><p>classic script page</p>`;

function serveFiles(request, response) {
  const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
  if (path === "/frame.html") {
    response.writeHead(200, { "Content-Type": types[".html"] });
    response.end(`<!doctype html><meta charset="utf-8"><title>frame</title><p>A portal page embedding the signing page without allow:</p>
<iframe id="inner" src="${publicOrigin}/demo/" style="width: 960px; height: 560px"></iframe>`);
    return;
  }
  if (path === "/classic.html") {
    response.writeHead(200, { "Content-Type": types[".html"] });
    response.end(classicPage);
    return;
  }
  const [base, rest] = path.startsWith("/pkg/") && packageDir ? [packageDir, path.slice(4)] : [webRoot, path];
  let file = normalize(join(base, rest));
  if (!file.startsWith(base)) file = "";
  if (file && existsSync(file) && statSync(file).isDirectory()) file = join(file, "index.html");
  if (!file || !existsSync(file)) {
    response.writeHead(404, { "Content-Type": "text/plain" });
    response.end("not found\n");
    return;
  }
  response.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
  response.end(readFileSync(file));
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve(server));
  });
}

// A self-signed certificate for the public address; its key's SHA-256 lets Chromium trust it.
function makeHttpsCertificate() {
  const run = (...args) => execFileSync("openssl", args, { cwd: work, stdio: ["ignore", "pipe", "pipe"] });
  run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "https.key", "-out", "https.pem", "-days", "2",
    "-subj", `/CN=${publicHost}`, "-addext", `subjectAltName=IP:${publicHost}`);
  const spki = run("x509", "-in", "https.pem", "-noout", "-pubkey");
  const der = execFileSync("openssl", ["pkey", "-pubin", "-outform", "der"], { input: spki });
  const hash = execFileSync("openssl", ["dgst", "-sha256", "-binary"], { input: der }).toString("base64");
  return { key: readFileSync(join(work, "https.key")), cert: readFileSync(join(work, "https.pem")), spkiHash: hash };
}

// ---- The browser's own permission prompt, answered as a person would: a click on "Allow" ----

// The colour of the "Allow" button of each browser's local-network prompt (measured on
// Debian's Chromium 156 and Firefox ESR 153): Firefox's is its one blue default button,
// Chromium's is the right one of two light-blue buttons.
const allowButton = { chromium: [211, 227, 253], firefox: [53, 132, 228] };

// Finds the prompt's "Allow" button on the X screen and clicks it, waiting up to 5 seconds
// for the prompt to show. Returns where it clicked, or null when no prompt showed.
async function clickAllow(name) {
  execFileSync("xdotool", ["mousemove", "1", "1"]); // no button under the pointer (hover colours)
  await delay(300);
  for (let tries = 0; tries < 20; tries++) {
    const at = findAndClickAllow(name);
    if (at) return at;
    await delay(250);
  }
  return null;
}

function findAndClickAllow(name) {
  const ppm = execFileSync("import", ["-window", "root", "-depth", "8", "ppm:-"], { maxBuffer: 64 << 20 });
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 40).toString("latin1"));
  if (!header) throw new Error("the screen's picture could not be read");
  const [width, height] = [Number(header[1]), Number(header[2])];
  const data = ppm.subarray(header[0].length);
  const [r, g, b] = allowButton[name];
  const columns = new Map();
  // Below the tab strip and toolbar, in the upper part of the screen where prompts hang.
  for (let y = 80; y < Math.min(height, 500); y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3;
      if (Math.abs(data[i] - r) < 6 && Math.abs(data[i + 1] - g) < 6 && Math.abs(data[i + 2] - b) < 6) {
        const column = columns.get(x) ?? [];
        column.push(y);
        columns.set(x, column);
      }
    }
  }
  // Runs of adjacent columns are buttons; the rightmost sizeable one is "Allow".
  const xs = [...columns.keys()].sort((a, c) => a - c);
  const runs = [];
  for (const x of xs) {
    const last = runs.at(-1);
    if (last && x - last.at(-1) <= 2) last.push(x);
    else runs.push([x]);
  }
  const button = runs.filter((run) => run.length >= 30).at(-1);
  if (!button) return null;
  const ys = button.flatMap((x) => columns.get(x));
  const at = [Math.round((button[0] + button.at(-1)) / 2), Math.round(ys.reduce((a, c) => a + c, 0) / ys.length)];
  execFileSync("xdotool", ["mousemove", String(at[0]), String(at[1]), "click", "1"]);
  return at;
}

// ---- The agent ----

const config = join(work, "config");
let agent = null;

async function startAgent(...extra) {
  return startAgentOn(13913, ...extra);
}

async function startAgentOn(port, ...extra) {
  await stop(agent);
  agent = start(exe, ["-pkcs12", env("TAVRO_DEMO_P12"), "-allow-http-localhost", ...extra], {
    env: { ...process.env, XDG_CONFIG_HOME: config, HOME: work },
  });
  const up = await waitForHttp(`http://127.0.0.1:${port}/health`, 15000);
  if (!up) check(`the agent answers /health on ${port}`, false, agent.output);
  return up;
}

const normalAgent = () =>
  startAgent("-roots", env("TAVRO_DEMO_ROOTS"), ...(publicOrigin ? ["-allow-origin", publicOrigin, "-allow-origin", secondOrigin] : []));

// ---- In the page ----

// The bundle a portal ships (the demo page itself loads the sources).
const moduleUrl = "/dist/tavro-sign.js";

// The whole road through the module alone, timed from findAgent() to the verified signature.
const road = (options = "{}") => `(async () => {
  const m = await import("${moduleUrl}");
  const t0 = performance.now();
  const agent = await m.findAgent(${options});
  const list = await agent.listCertificates({ requireEligible: true });
  const signed = await agent.signText("timing run " + Math.random(), list.certificates[0].thumbprint, { context: "browser test" });
  const verified = await m.verifySignature(signed);
  return { verified, ms: performance.now() - t0, digest: [...signed.digest].map((b) => b.toString(16).padStart(2, "0")).join(""),
    signature: signed.signatureBase64, certificate: signed.certificateBase64, thumbprint: signed.thumbprint };
})()`;

// The error kind a module call ends with ("none" when it succeeds), and how long it took.
const outcome = (call) => `(async () => {
  const m = await import("${moduleUrl}");
  const t0 = performance.now();
  try { await (${call})(m); return { kind: "none", ms: performance.now() - t0 }; }
  catch (e) { return { kind: e?.kind ?? "thrown: " + String(e?.message ?? e), message: e?.message, agentMessage: e?.agentMessage,
    operation: e?.operation, agentVersion: e?.agentVersion, ms: performance.now() - t0 }; }
})()`;

const agentState = `document.getElementById("agent").dataset.state !== "searching" && (document.getElementById("agent").dataset.state + " " + document.getElementById("agent").dataset.kind)`;

async function shot(page, name) {
  const file = join(out, `${page.browserName}-${name}.png`);
  writeFileSync(file, await page.screenshot());
  console.log(`screenshot: ${file}`);
}

async function signOnDemoPage(page, label) {
  await page.waitFor(`[...document.querySelectorAll("#eligible strong")].length > 0`, 15000);
  await page.evaluate(`document.getElementById("sign-button").click()`);
  const state = await page.waitFor(
    `["verified", "not-verified", "error"].includes(document.getElementById("result").dataset.state) && document.getElementById("result").dataset.state`,
    30000,
  );
  return check(`${label}: the page signs and shows "verified"`, state === "verified", state);
}

// ---- One browser's checks ----

async function runBrowser(name, https) {
  const profile = join(work, `${name}-profile`);
  const logFile = join(out, `${name}.log`);
  const t0 = Date.now();
  let browser;
  if (name === "chromium") {
    browser = Chromium.launch({
      executable: process.env.CHROMIUM || "/usr/bin/chromium",
      profileDir: profile,
      logFile,
      headless: false,
      extraArgs: [
        ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
        "--window-size=1000,800",
        "--window-position=0,0",
        ...(https ? [`--ignore-certificate-errors-spki-list=${https.spkiHash}`] : []),
      ],
    });
    browser.version = (await browser.send("Browser.getVersion")).product;
  } else {
    // With a window too: its prompt is answered by a click.
    browser = await Firefox.launch({ executable: process.env.FIREFOX || "/usr/bin/firefox-esr", profileDir: profile, logFile, headless: false });
  }
  closers.push(() => browser.close());
  console.log(`== ${name}: ${browser.version} (started in ${Date.now() - t0} ms)`);
  const page = await browser.newPage();
  page.browserName = name;
  const label = (what) => `${name}: ${what}`;
  const local = `http://localhost:${webPort}`;
  try {
    await normalAgent();

    // 1. The allowed flow on http://localhost, desktop and phone widths.
    await page.viewport(1000, 800);
    await page.goto(`${local}/demo/`);
    const found = await page.waitFor(agentState, 15000);
    check(label("the demo page finds the agent"), found === "found ", found);
    const names = await page.waitFor(`[...document.querySelectorAll("#eligible strong")].map((e) => e.textContent).join("|")`);
    check(label("the page lists the demo certificate"), names.includes("DEMO SIGNER"), names);
    check(
      label("technical rows sit behind Details"),
      await page.evaluate(`!document.getElementById("agent-details").open && document.getElementById("agent-version").textContent !== ""`),
    );
    await signOnDemoPage(page, label("allowed origin"));
    await shot(page, "signed-desktop");
    await page.viewport(390, 844, true);
    await delay(200);
    await shot(page, "signed-phone");
    check(label("the page fits a phone-sized window"), await page.evaluate(`document.documentElement.scrollWidth <= window.innerWidth`));
    await page.viewport(1000, 800);

    const runs = [];
    for (let i = 0; i < 5; i++) runs.push(await page.evaluate(road()));
    check(label("the module alone goes from findAgent() to a verified signature"), runs.every((r) => r.verified));
    const times = runs.map((r) => r.ms.toFixed(1));
    const timing = `${name}: findAgent() to verified signature: first ${times[0]} ms, median ${median(runs.map((r) => r.ms)).toFixed(1)} ms (runs: ${times.join(", ")})`;
    console.log(timing);
    figures.push(timing);

    // The portal's server checks the signature again, against its own digest.
    const server = await import(join(webRoot, "dist", "server.js"));
    const r = runs[0];
    const trust = server.makeTrust({ roots: [readFileSync(join(env("TAVRO_DEMO_ROOTS"), "demo-ca.pem"), "utf8")] });
    const checked = server.verifySignedDigest({ ...r, trust });
    check(label("the server-side check accepts the browser's signature"), checked.ok, checked.reason);
    const tampered = server.verifySignedDigest({ ...r, digest: "00".repeat(32), trust });
    check(label("the server-side check refuses it for another digest"), !tampered.ok, tampered.reason);
    // The signer's answer as a CMS SignedData that openssl verifies, giving back the digest.
    const p7s = join(work, `${name}-signature.p7s`);
    writeFileSync(p7s, server.cmsSignedData(r).der);
    const content = execFileSync("openssl", ["cms", "-verify", "-binary", "-inform", "DER", "-in", p7s, "-CAfile", join(env("TAVRO_DEMO_ROOTS"), "demo-ca.pem")],
      { stdio: ["ignore", "pipe", "pipe"] });
    check(label("openssl cms -verify accepts the browser's signature as a CMS SignedData"), content.toString("hex") === r.digest, content.toString("hex"));
    const thumbprint = r.thumbprint;

    // 2. Limits and versions, on the allowed page.
    const late = await page.evaluate(
      outcome(`(m) => new m.TavroAgent("http://127.0.0.1:${silentPort}", ${silentPort}, {}).signText("x", "${thumbprint}", { timeout: 1500 })`),
    );
    check(label("a port that accepts and never answers: the signing limit's kind"), late.kind === "timeout" && late.operation === "sign", JSON.stringify(late));
    const aborted = await page.evaluate(`(async () => {
      const m = await import("${moduleUrl}");
      const controller = new AbortController();
      setTimeout(() => controller.abort(new Error("the user left")), 300);
      try { await new m.TavroAgent("http://127.0.0.1:${silentPort}", ${silentPort}, {}).signText("x", "${thumbprint}", { signal: controller.signal }); return "resolved"; }
      catch (e) { return e instanceof m.TavroSignError ? "kind " + e.kind : e.message; }
    })()`);
    check(label("an aborted signal rejects with its reason"), aborted === "the user left", aborted);
    const old = await page.evaluate(outcome(`(m) => m.findAgent({ minVersion: "99.0.0" })`));
    check(label("an agent older than minVersion: update-required with its version"), old.kind === "update-required" && /^\d+\.\d+\.\d+$/.test(old.agentVersion), JSON.stringify(old));

    // 3. The packed package's classic script: one global, the same road.
    if (packageDir) {
      await page.goto(`${local}/classic.html`);
      const classic = await page.evaluate(`(async () => {
        const m = window.TavroSign;
        if (!m) return { error: "no global TavroSign" };
        const agent = await m.findAgent();
        const list = await agent.listCertificates({ requireEligible: true });
        const signed = await agent.signText("classic", list.certificates[0].thumbprint);
        return { verified: await m.verifySignature(signed) };
      })()`);
      check(label("the packed classic script signs and verifies"), classic.verified === true, JSON.stringify(classic));
    }

    // 4. An origin the agent does not allow: the same page on http://127.0.0.2.
    await page.goto(`http://127.0.0.2:${webPort}/demo/`);
    const refusedState = await page.waitFor(agentState);
    check(label("a refused origin: not-allowed-or-port-taken"), refusedState === "error not-allowed-or-port-taken", refusedState);
    await shot(page, "refused-origin");
    for (const call of ["listCertificates()", `signText("x", "${thumbprint}")`]) {
      const result = await page.evaluate(outcome(`(m) => new m.TavroAgent("http://127.0.0.1:13913", 13913, {}).${call}`));
      check(label(`a refused origin cannot ${call.slice(0, 8)}`), result.kind === "not-allowed-or-port-taken", JSON.stringify(result));
    }
    const log = readFileSync(join(config, "tavro-sign", "tavro-sign.log"), "utf8");
    check(label("the agent logged nothing for the refused origin"), !log.includes("origin=http://127.0.0.2"));

    // 5. Public pages: plain http is not a secure context; HTTPS with the permission at "prompt".
    if (publicHost) {
      await page.goto(`http://${publicHost}:${webPort}/demo/`);
      const insecure = await page.evaluate(`(async () => {
        let requests = 0;
        const real = window.fetch;
        window.fetch = (...args) => { requests++; return real(...args); };
        const m = await import("${moduleUrl}");
        try { await m.findAgent(); return "none"; } catch (e) { return e.kind + " after " + requests + " requests"; }
      })()`);
      check(label("a plain-http public page: insecure-context before any request"), insecure === "insecure-context after 0 requests", insecure);

      await stop(agent);
      await page.goto(`${publicOrigin}/demo/`);
      const permission = await page.evaluate(`import("${moduleUrl}").then((m) => m.localNetworkPermission())`);
      check(label("the public HTTPS page's local-network permission reads \"prompt\""), permission === "prompt", permission);
      const gone = await page.evaluate(outcome(`(m) => m.findAgent()`));
      const goneText = `${gone.kind} after ${gone.ms.toFixed(0)} ms`;
      check(label("public HTTPS page, agent stopped: not-running within 2 s"), gone.kind === "not-running" && gone.ms < 2000, goneText);
      figures.push(`${name}: public HTTPS page, permission prompt, agent stopped: ${goneText}`);
      const pageGone = await page.waitFor(agentState, 5000);
      check(label("the demo page says not running"), pageGone === "error not-running", pageGone);

      // The agent running: the demo page and the module both wait on the browser's prompt; a
      // person's "Allow" lets both go on, the page without "Look again", the module to a
      // verified signature.
      await normalAgent();
      await page.goto(`${publicOrigin}/demo/`);
      await page.evaluate(`(() => { window.__road = ${road()}.catch((e) => ({ error: e.kind ?? String(e) })); return 1; })()`);
      await delay(2000);
      const waiting = await page.evaluate(`document.getElementById("agent").dataset.state + ": " + (document.getElementById("prompt-hint").hidden ? "" : document.getElementById("prompt-hint").textContent)`);
      check(label("while the browser asks, the page waits and says (below, where the prompt leaves it visible) to choose Allow"), /^searching: .*Allow/.test(waiting), waiting);
      const pending = await page.evaluate(`Promise.race([window.__road.then(() => "settled"), new Promise((r) => setTimeout(() => r("waiting"), 50))])`);
      check(label("the module waits on the prompt"), pending === "waiting", pending);
      const promptShot = join(out, `${name}-public-prompt-screen.png`);
      execFileSync("import", ["-window", "root", promptShot]);
      console.log(`screenshot: ${promptShot}`);
      const clicked = await clickAllow(name);
      const grantedAt = Date.now();
      check(label("the browser shows its prompt, and a click answers \"Allow\""), clicked !== null, JSON.stringify(clicked));
      const result = await page.evaluate(`window.__road`);
      const afterGrant = Date.now() - grantedAt;
      check(label("granted while the probe waits: findAgent() goes on to a verified signature"), result.verified === true, JSON.stringify(result).slice(0, 200));
      figures.push(`${name}: public HTTPS page: from "Allow" to a verified signature ${afterGrant} ms`);
      const granted = await page.waitFor(agentState, 10000);
      check(label("the demo page goes on after the grant, without \"Look again\""), granted === "found ", granted);
      await signOnDemoPage(page, label("public HTTPS page"));
      await shot(page, "public-signed");

      // A fresh origin, the signer stopped: the page says not running and what to do when the
      // browser asks (Chromium asks even with nothing listening); Allow given, then the signer
      // started: the page goes on by itself, without "Try again".
      await stop(agent);
      // The pointer away from where the last prompt's "Allow" was: a prompt that opens under
      // it shows that button in its hover colour.
      execFileSync("xdotool", ["mousemove", "1", "1"]);
      await page.goto(`${secondOrigin}/demo/`);
      const asked = await page.waitFor(`document.getElementById("agent").dataset.kind === "not-running" && document.querySelector("#agent-status .message").textContent`, 10000);
      check(label("fresh public origin, signer stopped: not running, with what to do if the browser asks"), /start it/i.test(asked || "") && /Allow/.test(asked || ""), asked);
      const askedShot = join(out, `${name}-public-not-running-screen.png`);
      execFileSync("import", ["-window", "root", askedShot]);
      console.log(`screenshot: ${askedShot}`);
      // Chromium ignores clicks on a prompt that has just appeared: let it settle first.
      await delay(1500);
      const allowed = name === "chromium" ? await clickAllow(name) : null;
      figures.push(`${name}: prompt shown while nothing listened: ${allowed ? "yes" : "no"}`);
      const lateStart = Date.now();
      await normalAgent();
      // Firefox asks once the signer answers a re-probe; Chromium asks again if its first prompt
      // went before the answer counted.
      await delay(1500);
      const againAt = await clickAllow(name);
      const goesOn = await page
        .waitFor(`document.getElementById("agent").dataset.state === "found" && document.querySelectorAll("#eligible strong").length > 0 && "found"`, 20000)
        .catch(async () => {
          execFileSync("import", ["-window", "root", join(out, `${name}-public-resumed-failed-screen.png`)]);
          return page.evaluate(`document.getElementById("agent").dataset.state + " " + document.getElementById("agent").dataset.kind + ": " + document.getElementById("agent-status").textContent`);
        });
      check(label("Allow given and the signer started: the page goes on by itself"), goesOn === "found", `${goesOn}; ${Date.now() - lateStart} ms; Allow clicked at ${JSON.stringify(allowed)}, then ${JSON.stringify(againAt)}`);
      await shot(page, "public-resumed");

      // A portal page that frames the signing page without allow="loopback-network".
      await page.goto(`${secondOrigin}/frame.html`);
      await delay(3000);
      const framed = await page.evaluate(`(async () => {
        const inner = document.getElementById("inner").contentWindow;
        return await new Promise((resolve) => { window.onmessage = (e) => resolve(e.data); inner.postMessage("state", "*"); setTimeout(() => resolve("no answer"), 2000); });
      })()`);
      // Chromium reports its permissions policy, so the page can tell the frame's markup is at
      // fault; Firefox does not, and a framed page reads only "denied".
      const frameKind = name === "chromium" ? /^error frame-not-allowed/ : /^error (frame-not-allowed|permission-denied)/;
      check(label("a frame without allow=\"loopback-network\": frame-not-allowed where the browser tells, telling the person to tell the website"), frameKind.test(framed), framed);
      figures.push(`${name}: frame without allow: ${framed}`);
      await shot(page, "frame-not-allowed");
    } else {
      console.log(`${name}: no public address (no network namespace): the public-page checks are skipped`);
    }

    // 6. The agent stopped: "not running" within 2 seconds, the install link, the Hindi words.
    await page.goto(`${local}/demo/`);
    await page.waitFor(agentState, 15000);
    await stop(agent);
    const gone = await page.evaluate(outcome(`(m) => m.findAgent()`));
    check(label("a stopped agent is \"not running\" within 2 seconds"), gone.kind === "not-running" && gone.ms < 2000, `${gone.kind} after ${gone.ms.toFixed(1)} ms`);
    const signGone = await page.evaluate(outcome(`(m) => new m.TavroAgent("http://127.0.0.1:13913", 13913, {}).signText("x", "${thumbprint}")`));
    check(label("signing with a stopped agent is \"not running\""), signGone.kind === "not-running", JSON.stringify(signGone));
    await page.evaluate(`document.getElementById("retry").click()`);
    const pageGone = await page.waitFor(`document.getElementById("agent").dataset.state === "error" && document.getElementById("agent").dataset.kind`, 5000);
    check(label("the demo page's top status follows the latest call: not running"), pageGone === "not-running", pageGone);
    check(label("the page offers the signer's link and the support text"), await page.evaluate(`!!document.querySelector("#get-signer a[href]") && document.getElementById("agent-status").textContent.includes("help desk")`));
    await shot(page, "stopped");
    await page.goto(`${local}/demo/?lang=hi`);
    const hindi = await page.waitFor(`document.getElementById("agent").dataset.state === "error" && document.querySelector("#agent-status .message").textContent`, 5000);
    check(label("with lang: \"hi\" the page shows the Hindi words"), /[\u0900-\u097f]/.test(hindi) && hindi.includes("TAVRO DSC Signer"), hindi);
    await shot(page, "stopped-hindi");

    // 6b. The signer started while the page waits in "not running": the page goes on by itself.
    await page.goto(`${local}/demo/`);
    await page.waitFor(`document.getElementById("agent").dataset.kind === "not-running"`, 5000);
    await shot(page, "not-running-waiting");
    const startedAt = Date.now();
    await normalAgent();
    const resumed = await page.waitFor(`document.getElementById("agent").dataset.state === "found" && document.querySelectorAll("#eligible strong").length > 0 && "found"`, 15000);
    check(label("the signer started while the page waits: the page goes on by itself"), resumed === "found", `${Date.now() - startedAt} ms`);
    figures.push(`${name}: signer started while the demo page waited: listed after ${Date.now() - startedAt} ms`);
    await shot(page, "resumed");

    // 6c. Every word of the page in Hindi, on the success path too.
    await page.goto(`${local}/demo/?lang=hi`);
    await signOnDemoPage(page, label("Hindi page"));
    const latin = await page.evaluate(`(() => {
      const skip = new Set(["agent-version", "agent-url", "agent-backend", "eligible", "result-body"]);
      const words = [];
      const walk = (node) => {
        if (node.nodeType === 1 && (skip.has(node.id) || node.tagName === "TEXTAREA" || node.tagName === "SCRIPT" || node.tagName === "CODE" || node.hidden)) return;
        if (node.nodeType === 3) words.push(...(node.textContent.match(/[A-Za-z]{3,}/g) ?? []));
        node.childNodes.forEach(walk);
      };
      walk(document.body);
      document.querySelectorAll("#result-body dt, #result-body p, #verdict").forEach((n) => words.push(...(n.textContent.match(/[A-Za-z]{3,}/g) ?? [])));
      return words.filter((w) => !["TAVRO", "DSC", "Signer", "PIN", "Allow", "Remember", "choice"].includes(w));
    })()`);
    check(label("the Hindi page writes no English word of its own (names aside)"), latin.length === 0, latin.join(" "));
    check(label("the Hindi page says verified in Hindi"), (await page.evaluate(`document.getElementById("verdict").textContent`)) === "सत्यापित");
    await shot(page, "signed-hindi");

    // 6d. A program that accepts connections on 13913 and never answers, the agent on 13914:
    // discovery takes the agent after a short wait, not after the probe's limit.
    await stop(agent);
    const squatted = new Set();
    const squatter = await listen(createTcpServer((socket) => squatted.add(socket)), 13913, "127.0.0.1");
    const up = await startAgentOn(13914, "-roots", env("TAVRO_DEMO_ROOTS"));
    check(label("with 13913 held by a silent program the agent takes 13914"), up);
    await page.goto(`${local}/demo/`);
    const behind = await page.evaluate(outcome(`(m) => m.findAgent().then((a) => { if (a.port !== 13914) throw new Error("port " + a.port); })`));
    check(label("a silent program on 13913: the agent on 13914 is used within a second"), behind.kind === "none" && behind.ms < 1000, `${behind.kind} after ${behind.ms.toFixed(0)} ms`);
    figures.push(`${name}: silent program on 13913, agent on 13914: findAgent() ${behind.ms.toFixed(0)} ms`);
    for (const socket of squatted) socket.destroy();
    await new Promise((resolve) => squatter.close(resolve));
    await stop(agent);

    // 7. An agent that does not trust the demo CA and wants a verified chain (-strict): the page
    // says certificates were found but none may sign, with the reason in plain words.
    await startAgent("-strict");
    await page.goto(`${local}/demo/`);
    const none = await page.waitFor(`!document.getElementById("certificates").hidden && !document.getElementById("no-eligible").hidden && document.getElementById("certificates").innerText`, 10000);
    check(label("no certificate may sign: says they were found, and why not (truly: not traced with the CA certificates it carries)"), none.includes("certificates were found") && none.includes("DEMO SIGNER") && none.includes("could not trace it"), none);
    check(label("the reasons are open"), await page.evaluate(`document.getElementById("rejected-box").open`));
    check(label("no signing without an eligible certificate"), await page.evaluate(`document.getElementById("sign").hidden`));
    await shot(page, "rejected");
  } finally {
    await browser.close();
    closers.pop();
  }
}

async function main() {
  const https = publicHost ? makeHttpsCertificate() : null;
  const http = await listen(createHttpServer(serveFiles), webPort, "0.0.0.0");
  closers.push(() => new Promise((resolve) => http.close(resolve)));
  if (https) {
    const secure = await listen(createHttpsServer({ key: https.key, cert: https.cert }, serveFiles), httpsPort, publicHost);
    closers.push(() => new Promise((resolve) => secure.close(resolve)));
    const second = await listen(createHttpsServer({ key: https.key, cert: https.cert }, serveFiles), secondPort, publicHost);
    closers.push(() => new Promise((resolve) => second.close(resolve)));
  }
  // Accepts connections and never answers.
  const held = new Set();
  const silent = await listen(createTcpServer((socket) => held.add(socket)), silentPort, "127.0.0.1");
  closers.push(() => {
    for (const socket of held) socket.destroy();
    return new Promise((resolve) => silent.close(resolve));
  });

  // The server-side check describes the demo certificate as the agent does.
  if (!(await normalAgent())) return;
  const listing = await (
    await fetch("http://127.0.0.1:13913/certificates", {
      method: "POST",
      headers: { Origin: `http://localhost:${webPort}`, "X-Tavro-Sign": "1" },
    })
  ).json();
  const server = await import(join(webRoot, "dist", "server.js"));
  const listed = listing.certificates[0];
  const p12 = execFileSync("openssl", ["pkcs12", "-in", env("TAVRO_DEMO_P12"), "-passin", "env:TAVRO_SIGN_P12_PASSWORD", "-clcerts", "-nokeys"]).toString();
  const trust = server.makeTrust({ roots: [readFileSync(join(env("TAVRO_DEMO_ROOTS"), "demo-ca.pem"), "utf8")] });
  const described = server.describeCertificate(p12, { trust, hasPrivateKey: true });
  check("the server-side check describes the demo certificate exactly as the agent lists it", JSON.stringify(described) === JSON.stringify(listed), `${JSON.stringify(described)} vs ${JSON.stringify(listed)}`);

  for (const name of browsers) {
    const t0 = Date.now();
    try {
      await runBrowser(name, https);
    } catch (error) {
      check(`${name}: ran to its end`, false, error.stack ?? String(error));
    }
    figures.push(`${name}: whole run ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  }
}

try {
  await main();
} catch (error) {
  check("browser test ran to its end", false, error.stack ?? String(error));
} finally {
  for (const close of closers.reverse()) await Promise.race([close().catch(() => {}), delay(3000)]);
  for (const record of children) await stop(record);
  rmSync(work, { recursive: true, force: true });
}
for (const line of figures) console.log(`figure: ${line}`);
if (failures > 0) console.log(`browsers' own output: ${join(out, "<browser>.log")}`);
console.log(`browser test (${browsers.join(", ")}): ${checks - failures} tests passed, ${failures} tests failed`);
process.exit(failures === 0 ? 0 : 1);
