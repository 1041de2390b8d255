// The road from a real browser page to a verified signature: starts the agent with a
// PKCS#12 demo store, serves web/ over HTTP, and drives the demo page in a headless Chromium.
// Checks that an allowed page finds the agent, lists the certificate, signs and shows
// "verified"; that a page from an origin the agent does not allow can neither list nor sign;
// and that a stopped agent is reported as not running within 2 seconds.
//
// Environment: TAVRO_SIGN_EXE (the agent), TAVRO_DEMO_P12, TAVRO_DEMO_ROOTS,
// TAVRO_SIGN_P12_PASSWORD, TAVRO_BROWSER_OUT (screenshots and logs), optionally CHROMIUM.
// Run it inside a private network namespace: it uses the agent's fixed ports.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { Browser, delay } from "./cdp.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const webRoot = join(here, "..", "..", "web");
const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`browser test: ${name} is not set`);
  return value;
};
const exe = env("TAVRO_SIGN_EXE");
const out = env("TAVRO_BROWSER_OUT");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
const webPort = Number(process.env.TAVRO_WEB_PORT || 8765);
// A public address put on the namespace's loopback device, to serve the page from a public
// origin that the agent allows; empty where the address could not be added.
const publicHost = process.env.TAVRO_PUBLIC_HOST || "";

mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "tavro-browser-"));
const children = [];
let failures = 0;
let checks = 0;

function check(name, ok, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${detail ? `: ${detail}` : ""}`);
  checks++;
  if (!ok) failures++;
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
  if (record.child.exitCode !== null || record.child.signalCode !== null) return;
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

// In the page: the whole road through the module alone, timed from findAgent() to the
// verified signature.
const timedRoad = `(async () => {
  const m = await import("/tavro-sign.js");
  const t0 = performance.now();
  const agent = await m.findAgent();
  const list = await agent.listCertificates({ requireEligible: true });
  const signed = await agent.signText("timing run " + Math.random(), list.certificates[0].thumbprint, "browser test");
  const verified = await m.verifySignature(signed);
  return { verified, ms: performance.now() - t0 };
})()`;

// In the page: the error kind a module call ends with, or "none".
const kindOf = (call) => `(async () => {
  const m = await import("/tavro-sign.js");
  const t0 = performance.now();
  try { await (${call})(m); return { kind: "none", ms: performance.now() - t0 }; }
  catch (e) { return { kind: e.kind ?? String(e), agentMessage: e.agentMessage, ms: performance.now() - t0 }; }
})()`;

async function main() {
  const config = join(work, "config");
  mkdirSync(config, { recursive: true });
  const server = start("python3", ["-m", "http.server", String(webPort), "--bind", "0.0.0.0", "--directory", webRoot]);
  const startAgent = (...args) =>
    start(exe, ["-pkcs12", env("TAVRO_DEMO_P12"), "-allow-http-localhost", ...args], {
      env: { ...process.env, XDG_CONFIG_HOME: config, HOME: work },
    });
  const agent = startAgent(
    "-roots", env("TAVRO_DEMO_ROOTS"),
    ...(publicHost ? ["-allow-origin", `http://${publicHost}:${webPort}`] : []),
  );
  const agentUp = await waitForHttp("http://127.0.0.1:13913/health", 15000);
  const webUp = await waitForHttp(`http://127.0.0.1:${webPort}/tavro-sign.js`, 10000);
  check("the agent answers /health on 13913", agentUp, agentUp ? "" : agent.output);
  check("the static server serves web/", webUp, webUp ? "" : server.output);
  if (!agentUp || !webUp) return;

  const launchArgs = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
  const browser = Browser.launch({
    executable: chromium,
    profileDir: join(work, "profile"),
    logFile: join(out, "chromium.log"),
    extraArgs: launchArgs,
  });
  try {
    const page = await browser.newPage();
    const version = await browser.send("Browser.getVersion");
    console.log(`browser: ${version.product}`);

    // 1. An allowed origin: the demo page on http://localhost.
    const allowed = `http://localhost:${webPort}/demo/`;
    await page.viewport(1000, 800);
    await page.goto(allowed);
    const found = await page.waitFor(`document.getElementById("agent").dataset.state !== "searching" && document.getElementById("agent").dataset.state`);
    check("the demo page finds the agent", found === "found", found);
    const shownVersion = await page.evaluate(`document.getElementById("agent-version").textContent`);
    check("the page shows the agent's version", /^\d+\.\d+\.\d+$/.test(shownVersion), shownVersion);
    const names = await page.waitFor(`[...document.querySelectorAll("#eligible strong")].map((e) => e.textContent).join("|")`);
    check("the page lists the demo certificate as eligible", names.includes("DEMO SIGNER"), names);
    await page.evaluate(`document.getElementById("text").value = "Invoice 42: pay ₹1,000 to TAVRO Demo Traders by 31 March."`);
    await page.evaluate(`document.getElementById("sign-button").click()`);
    const state = await page.waitFor(`["verified", "not-verified", "error"].includes(document.getElementById("result").dataset.state) && document.getElementById("result").dataset.state`, 20000);
    const verdict = await page.evaluate(`document.getElementById("result").innerText`);
    check("the page signs and shows \"verified\"", state === "verified" && verdict.includes("verified"), state);
    const desktopShot = join(out, "demo-signed-desktop.png");
    writeFileSync(desktopShot, await page.screenshot());
    console.log(`screenshot: ${desktopShot}`);
    await page.viewport(390, 844, true);
    await delay(200);
    const phoneShot = join(out, "demo-signed-phone.png");
    writeFileSync(phoneShot, await page.screenshot());
    console.log(`screenshot: ${phoneShot}`);
    const overflow = await page.evaluate(`document.documentElement.scrollWidth <= window.innerWidth`);
    check("the page fits a phone-sized window without sideways scrolling", overflow);
    await page.viewport(1000, 800);

    const permission = await page.evaluate(`Promise.all(["loopback-network", "local-network-access"].map((name) =>
      navigator.permissions.query({ name }).then((s) => name + "=" + s.state, (e) => name + ": " + e.message))).then((a) => a.join(", "))`);
    console.log(`local-network permissions seen by the localhost page: ${permission}`);

    const runs = [];
    for (let i = 0; i < 5; i++) runs.push(await page.evaluate(timedRoad));
    check("the module alone goes from findAgent() to a verified signature", runs.every((r) => r.verified));
    const times = runs.map((r) => r.ms.toFixed(1));
    console.log(`findAgent() to verified signature: first ${times[0]} ms, median ${median(runs.map((r) => r.ms)).toFixed(1)} ms (runs: ${times.join(", ")})`);
    const thumbprint = await page.evaluate(`document.querySelector('input[name="certificate"]').value`);

    // 2. An origin the agent does not allow: the same page on http://127.0.0.2.
    const refused = `http://127.0.0.2:${webPort}/demo/`;
    await page.goto(refused);
    const refusedState = await page.waitFor(`document.getElementById("agent").dataset.state !== "searching" && (document.getElementById("agent").dataset.state + " " + document.getElementById("agent").dataset.kind)`);
    check("a refused origin's demo page reports \"origin not allowed\"", refusedState === "error origin-not-allowed", refusedState);
    const refusedShot = join(out, "demo-refused-origin.png");
    writeFileSync(refusedShot, await page.screenshot());
    console.log(`screenshot: ${refusedShot}`);
    const agentUrl = "http://127.0.0.1:13913";
    const list = await page.evaluate(kindOf(`(m) => new m.TavroAgent("${agentUrl}", 13913, {}).listCertificates()`));
    check("a refused origin cannot read the listing (origin-not-allowed)", list.kind === "origin-not-allowed", JSON.stringify(list));
    const sign = await page.evaluate(kindOf(`(m) => new m.TavroAgent("${agentUrl}", 13913, {}).signText("x", "${thumbprint}", "refused origin")`));
    check("a refused origin cannot sign (origin-not-allowed)", sign.kind === "origin-not-allowed", JSON.stringify(sign));
    const log = readFileSync(join(config, "tavro-sign", "tavro-sign.log"), "utf8");
    check("the agent logged no listing or signature for the refused origin", !log.includes("origin=http://127.0.0.2"));
    check("the agent logged the allowed page's signatures", log.includes(`sign origin=http://localhost:${webPort}`));

    // 3. A public origin the agent allows: Chromium's Local Network Access keeps a plain-http
    // public page from loopback. Where the browser reports the permission denied, the page
    // must see the "permission denied" kind.
    if (publicHost) {
      await page.goto(`http://${publicHost}:${webPort}/demo/`);
      const result = await page.evaluate(kindOf(`(m) => m.findAgent()`));
      const state = await page.evaluate(`import("/tavro-sign.js").then((m) => m.localNetworkPermission())`);
      console.log(`public origin: local-network permission ${state}, findAgent() gives ${result.kind}`);
      if (state === "denied" && result.kind !== "none") {
        check("a public page denied local-network access sees \"permission denied\"", result.kind === "permission-denied", result.kind);
        const shown = await page.waitFor(`document.getElementById("agent").dataset.state !== "searching" && document.getElementById("agent").dataset.kind`);
        check("the demo page says so", shown === "permission-denied", shown);
      }
    }

    // 4. The agent stopped: "not running" within 2 seconds.
    await page.goto(allowed);
    await page.waitFor(`document.getElementById("agent").dataset.state === "found"`);
    await stop(agent);
    const gone = await page.evaluate(kindOf(`(m) => m.findAgent()`));
    check("a stopped agent is \"not running\" within 2 seconds", gone.kind === "not-running" && gone.ms < 2000, `${gone.kind} after ${gone.ms.toFixed(1)} ms`);
    const signGone = await page.evaluate(kindOf(`(m) => new m.TavroAgent("${agentUrl}", 13913, {}).signText("x", "${thumbprint}", "stopped")`));
    check("signing with a stopped agent is \"not running\"", signGone.kind === "not-running", JSON.stringify(signGone));
    await page.evaluate(`document.getElementById("retry").click()`);
    const pageGone = await page.waitFor(`document.getElementById("agent").dataset.state === "error" && document.getElementById("agent").dataset.kind`, 5000);
    check("the demo page says the agent is not running", pageGone === "not-running", pageGone);

    // 5. An agent that does not trust the demo CA and wants a verified chain (-strict): the
    // page shows no eligible certificate and the demo one among the rejected, with its reason.
    const strict = startAgent("-strict");
    const strictUp = await waitForHttp("http://127.0.0.1:13913/health", 15000);
    check("the strict agent answers", strictUp, strictUp ? "" : strict.output);
    await page.evaluate(`document.getElementById("retry").click()`);
    const none = await page.waitFor(`!document.getElementById("certificates").hidden && !document.getElementById("no-eligible").hidden && document.getElementById("rejected").textContent`, 10000);
    check("the page lists the rejected certificate with its reason", none.includes("DEMO SIGNER") && none.includes("this certificate does not chain to a recognised CCA-India root"), none);
    check("the page offers no signing without an eligible certificate", await page.evaluate(`document.getElementById("sign").hidden`));
    await page.evaluate(`document.getElementById("rejected-box").open = true`);
    const rejectedShot = join(out, "demo-rejected.png");
    writeFileSync(rejectedShot, await page.screenshot());
    console.log(`screenshot: ${rejectedShot}`);
  } finally {
    await browser.close();
  }
}

try {
  await main();
} catch (error) {
  check("browser test ran to its end", false, error.stack ?? String(error));
} finally {
  for (const record of children) await stop(record);
  rmSync(work, { recursive: true, force: true });
}
if (failures > 0 && existsSync(join(out, "chromium.log"))) console.log(`chromium's own output: ${join(out, "chromium.log")}`);
console.log(`browser test: ${checks - failures} tests passed, ${failures} tests failed (checks in ${chromium})`);
process.exit(failures === 0 ? 0 : 1);
