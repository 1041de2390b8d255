// A small client of the Chrome DevTools protocol over the pipe Chromium opens with
// --remote-debugging-pipe (it reads commands on descriptor 3 and writes on 4, each message
// one JSON text ended by a NUL byte). Enough to drive one page of a headless Chromium.
import { spawn } from "node:child_process";
import { openSync } from "node:fs";

export class Browser {
  #child;
  #nextId = 1;
  #pending = new Map();
  #buffer = Buffer.alloc(0);
  #exited;

  name = "chromium";

  // Starts Chromium with a profile in `profileDir`, headless unless told otherwise (a window on
  // an X display shows the real permission prompts); its own output goes to `logFile`.
  static launch({ executable, profileDir, logFile, extraArgs = [], headless = true }) {
    const args = [
      ...(headless ? ["--headless"] : []),
      "--remote-debugging-pipe",
      `--user-data-dir=${profileDir}`,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-gpu",
      "--disable-dev-shm-usage", // containers often have a small /dev/shm
      "--disable-extensions",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--password-store=basic",
      "--use-mock-keychain",
      ...extraArgs,
      "about:blank",
    ];
    const log = openSync(logFile, "w");
    const child = spawn(executable, args, { stdio: ["ignore", log, log, "pipe", "pipe"] });
    return new Browser(child);
  }

  constructor(child) {
    this.#child = child;
    this.#exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    child.stdio[4].on("data", (chunk) => this.#receive(chunk));
    child.stdio[3].on("error", () => {});
    this.#exited.then(({ code, signal }) => {
      for (const { reject } of this.#pending.values()) reject(new Error(`chromium exited (${code ?? signal})`));
      this.#pending.clear();
    });
  }

  #receive(chunk) {
    this.#buffer = Buffer.concat([this.#buffer, chunk]);
    let end;
    while ((end = this.#buffer.indexOf(0)) !== -1) {
      const message = JSON.parse(this.#buffer.subarray(0, end).toString("utf8"));
      this.#buffer = this.#buffer.subarray(end + 1);
      if (message.id === undefined) continue; // events are not needed: pages are polled
      const waiter = this.#pending.get(message.id);
      if (!waiter) continue;
      this.#pending.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    }
  }

  // Sends one command (to the browser, or to a page's session) and waits for its answer.
  send(method, params = {}, sessionId = undefined) {
    const id = this.#nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject, method });
      this.#child.stdio[3].write(`${JSON.stringify(message)}\0`);
    });
  }

  async newPage() {
    const { targetId } = await this.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    const page = new Page(this, sessionId);
    await page.send("Page.enable");
    await page.send("Runtime.enable");
    return page;
  }

  async close() {
    try {
      await Promise.race([this.send("Browser.close"), delay(3000)]);
    } catch {
      // already gone
    }
    const done = await Promise.race([this.#exited, delay(3000).then(() => null)]);
    if (done === null) {
      this.#child.kill("SIGKILL");
      await this.#exited;
    }
  }
}

export function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls an expression in a page until it gives a truthy value, which it returns; throws
// after `ms`. A page between documents counts as not yet.
export async function waitForValue(page, expression, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    let value;
    try {
      value = await page.evaluate(expression);
    } catch {
      value = undefined;
    }
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for: ${expression}`);
    await delay(50);
  }
}

export class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  // Evaluates an expression in the page (awaiting a promise) and returns its value; a
  // thrown exception becomes an Error here.
  async evaluate(expression) {
    const reply = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (reply.exceptionDetails) {
      const text = reply.exceptionDetails.exception?.description ?? reply.exceptionDetails.text;
      throw new Error(`in the page: ${text}`);
    }
    return reply.result.value;
  }

  // Polls an expression until it gives a truthy value, which it returns; throws after `ms`.
  waitFor(expression, ms = 10000) {
    return waitForValue(this, expression, ms);
  }

  async goto(url) {
    const reply = await this.send("Page.navigate", { url });
    if (reply.errorText) throw new Error(`navigate ${url}: ${reply.errorText}`);
    await this.waitFor(`location.href === ${JSON.stringify(url)} && document.readyState === "complete"`);
  }

  async viewport(width, height, mobile = false) {
    await this.send("Emulation.setDeviceMetricsOverride", {
      width,
      height,
      deviceScaleFactor: 1,
      mobile,
    });
  }

  // A PNG of the whole page.
  async screenshot() {
    const { data } = await this.send("Page.captureScreenshot", { format: "png", captureBeyondViewport: true });
    return Buffer.from(data, "base64");
  }
}
