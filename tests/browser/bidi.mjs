// A small WebDriver BiDi client for Firefox, over the WebSocket its own remote agent opens
// with --remote-debugging-port (no geckodriver). Gives the same page interface as cdp.mjs:
// evaluate, waitFor, goto, viewport and screenshot.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdirSync, openSync, writeFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { delay, waitForValue } from "./cdp.mjs";

// The WebSocket client comes from the page side's development dependencies (web/).
const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "web", "package.json"));
const WebSocket = require("ws");

// Preferences of the throwaway profile: no first-run pages, no updates, no telemetry, no
// connections of the browser's own (the test's network namespace has no route anyway).
const profilePrefs = {
  "browser.shell.checkDefaultBrowser": false,
  "browser.startup.homepage_override.mstone": "ignore",
  "browser.aboutwelcome.enabled": false,
  "datareporting.policy.dataSubmissionEnabled": false,
  "toolkit.telemetry.reportingpolicy.firstRun": false,
  "app.update.disabledForTesting": true,
  "browser.tabs.warnOnClose": false,
};

export class Firefox {
  #child;
  #socket;
  #nextId = 1;
  #pending = new Map();
  #exited;
  #log;
  #listeners = new Set();
  name = "firefox";

  // Starts Firefox with a fresh profile in `profileDir` and opens a BiDi session on it.
  static async launch({ executable, profileDir, logFile, headless = true, prefs = {} }) {
    mkdirSync(profileDir, { recursive: true });
    const lines = Object.entries({ ...profilePrefs, ...prefs }).map(
      ([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});`,
    );
    writeFileSync(join(profileDir, "user.js"), `${lines.join("\n")}\n`);
    const log = openSync(logFile, "w");
    const args = [
      ...(headless ? ["--headless"] : []),
      "--no-remote",
      "--profile", profileDir,
      "--remote-debugging-port", "0",
      "about:blank",
    ];
    const child = spawn(executable, args, { stdio: ["ignore", log, "pipe"] });
    const browser = new Firefox(child, logFile);
    const url = await browser.#listeningUrl(30000);
    await browser.#connect(`${url}/session`);
    const { capabilities } = await browser.send("session.new", {
      capabilities: { alwaysMatch: { acceptInsecureCerts: true, unhandledPromptBehavior: { default: "ignore" } } },
    });
    browser.version = `${capabilities.browserName} ${capabilities.browserVersion}`;
    return browser;
  }

  constructor(child, logFile) {
    this.#child = child;
    this.#log = logFile;
    this.#exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    this.#exited.then(({ code, signal }) => {
      for (const { reject } of this.#pending.values()) reject(new Error(`firefox exited (${code ?? signal})`));
      this.#pending.clear();
    });
  }

  // Firefox writes "WebDriver BiDi listening on ws://127.0.0.1:<port>" on its standard error;
  // the rest of that stream goes to the log file.
  #listeningUrl(ms) {
    return new Promise((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => reject(new Error(`firefox did not open its remote agent: ${text}`)), ms);
      this.#child.stderr.on("data", (chunk) => {
        text += chunk;
        writeFileSync(this.#log, chunk, { flag: "a" });
        const found = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(text);
        if (found) {
          clearTimeout(timer);
          resolve(found[1]);
          text = "";
        }
      });
      this.#exited.then(({ code, signal }) => reject(new Error(`firefox exited (${code ?? signal}): ${text}`)));
    });
  }

  #connect(url) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url, { perMessageDeflate: false });
      socket.once("open", () => {
        this.#socket = socket;
        resolve();
      });
      socket.once("error", reject);
      socket.on("message", (data) => this.#receive(JSON.parse(data.toString("utf8"))));
    });
  }

  #receive(message) {
    if (message.id === undefined) {
      for (const listener of this.#listeners) listener(message);
      return;
    }
    const waiter = this.#pending.get(message.id);
    if (!waiter) return;
    this.#pending.delete(message.id);
    if (message.type === "error") waiter.reject(new Error(`${waiter.method}: ${message.error}: ${message.message}`));
    else waiter.resolve(message.result);
  }

  send(method, params = {}) {
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject, method });
      this.#socket.send(JSON.stringify({ id, method, params }));
    });
  }

  // The first top-level browsing context, as a page.
  async newPage() {
    const { contexts } = await this.send("browsingContext.getTree", { maxDepth: 0 });
    return new BiDiPage(this, contexts[0].context);
  }

  async close() {
    try {
      await Promise.race([this.send("browser.close"), delay(3000)]);
    } catch {
      // already gone
    }
    this.#socket?.terminate();
    const done = await Promise.race([this.#exited, delay(5000).then(() => null)]);
    if (done === null) {
      this.#child.kill("SIGKILL");
      await this.#exited;
    }
  }
}

export class BiDiPage {
  constructor(browser, context) {
    this.browser = browser;
    this.context = context;
  }

  // Evaluates an expression in the page (awaiting a promise) and returns its value, which
  // must survive JSON; a thrown exception becomes an Error here.
  async evaluate(expression) {
    const wrapped = `(async () => { const v = await (${expression}); return v === undefined ? "null" : JSON.stringify(v); })()`;
    const reply = await this.browser.send("script.evaluate", {
      expression: wrapped,
      target: { context: this.context },
      awaitPromise: true,
      resultOwnership: "none",
    });
    if (reply.type === "exception") {
      throw new Error(`in the page: ${reply.exceptionDetails?.text ?? "exception"}`);
    }
    return JSON.parse(reply.result.value);
  }

  // Polls an expression until it gives a truthy value, which it returns; throws after `ms`.
  waitFor(expression, ms = 10000) {
    return waitForValue(this, expression, ms);
  }

  async goto(url) {
    await this.browser.send("browsingContext.navigate", { context: this.context, url, wait: "complete" });
  }

  async viewport(width, height) {
    await this.browser.send("browsingContext.setViewport", {
      context: this.context,
      viewport: { width, height },
      devicePixelRatio: 1,
    });
  }

  // A PNG of the whole page.
  async screenshot() {
    const { data } = await this.browser.send("browsingContext.captureScreenshot", {
      context: this.context,
      origin: "document",
    });
    return Buffer.from(data, "base64");
  }
}

