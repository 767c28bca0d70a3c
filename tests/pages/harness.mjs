// Test bench for the carried pages: Debian's Chromium driven by playwright-core, the carried files
// served on 127.0.0.1 exactly as the program embeds them (bytes, content types and
// Content-Security-Policy come from the carried_pages_export tool), and a loopback https "game
// site" whose /healthz probe each test scripts.

import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import http from "node:http";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

const run = promisify(execFile);

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

export const kTexts = {
  connecting: "Conectando a Amberveil…",
  retrying: "Tentando de novo…",
  offline: "Sem internet. Confira a conexão: o jogo é online e salva tudo na sua conta.",
  noAnswer: "O servidor do jogo não respondeu. Pode ser a sua conexão ou uma manutenção rápida.",
};

// The game site the pages fall back to when the shell names none.
export const kCompiledSite = "https://ombrelune.com.br";

// A fixed start for the fake clock: 2030-01-01T00:00:00Z.
export const kStartTime = 1893456000000;

const exportTool =
  process.env.OMBRELUNE_CARRIED_PAGES_EXPORT ??
  path.join(repoRoot, "build/default/tests/pages/carried_pages_export");

export function listen(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

// The loopback game site. `probeReply` decides how /healthz answers:
//   { status: N }  an answer with that status
//   "hang"         no answer until the browser gives up or the bench closes
//   "drop"         the connection is closed without an answer (a network error)
class GameSite {
  constructor(server) {
    this.server = server;
    this.probes = [];
    this.probeReply = "hang";
    server.on("request", (request, response) => this.#answer(request, response));
  }

  #answer(request, response) {
    const url = new URL(request.url, "https://127.0.0.1");
    if (url.pathname === "/healthz") {
      const closed = new Promise((resolve) => response.on("close", resolve));
      this.probes.push({ url: request.url, headers: request.headers, closed });
      const reply = this.probeReply;
      if (reply === "drop") {
        request.socket.destroy();
      } else if (reply !== "hang") {
        response.writeHead(reply.status, { "Content-Type": "text/plain" });
        response.end("ok");
      }
      return;
    }
    if (url.pathname === "/app/") {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      response.end("<!doctype html><title>Launcher</title><p>launcher</p>");
      return;
    }
    response.writeHead(404, { "Content-Type": "text/plain" });
    response.end("not found");
  }

  reset(probeReply) {
    this.server.closeAllConnections();
    this.probes = [];
    this.probeReply = probeReply;
  }
}

// Debian's Chromium, headless, kept off the network.
export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.OMBRELUNE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Nothing may leave the machine: every name but the loopback address fails to resolve.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
  });
}

export class Bench {
  static async start() {
    const bench = new Bench();
    bench.localServers = [];
    bench.policies = [];
    bench.workDir = await mkdtemp(path.join(tmpdir(), "ombrelune-pages-"));

    // A throw-away certificate for the loopback site; the browser context accepts it.
    const key = path.join(bench.workDir, "key.pem");
    const cert = path.join(bench.workDir, "cert.pem");
    await run("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
      "-keyout", key, "-out", cert,
    ]);
    const siteServer = https.createServer({ key: await readFile(key), cert: await readFile(cert) });
    bench.site = new GameSite(siteServer);
    bench.siteOrigin = `https://127.0.0.1:${await listen(siteServer)}`;

    // The carried files as the program holds them, with the policy built for the loopback site,
    // and a second origin serving them with the policy of the site the program is built for.
    bench.localOrigin = await bench.#serveCarriedFiles(bench.siteOrigin);
    bench.compiledLocalOrigin = await bench.#serveCarriedFiles(kCompiledSite);

    bench.browser = await launchChromium();
    return bench;
  }

  async #serveCarriedFiles(siteOrigin) {
    const folder = path.join(this.workDir, `carried-${this.localServers.length}`);
    const { stdout } = await run(exportTool, [folder, siteOrigin]);
    const served = JSON.parse(stdout);
    const files = new Map();
    for (const file of served.files) {
      files.set(file.path, { type: file.type, bytes: await readFile(path.join(folder, file.path)) });
    }
    const server = http.createServer((request, response) => {
      const file = files.get(new URL(request.url, "http://127.0.0.1").pathname);
      if (!file || request.method !== "GET") {
        response.writeHead(404, { "Content-Type": "text/plain" });
        response.end("not found");
        return;
      }
      response.writeHead(200, { "Content-Type": file.type, "Content-Security-Policy": served.csp });
      response.end(file.bytes);
    });
    this.localServers.push(server);
    this.policies.push(served.csp);
    return `http://127.0.0.1:${await listen(server)}`;
  }

  async stop() {
    await this.browser?.close();
    for (const server of [this.site?.server, ...this.localServers]) {
      server?.closeAllConnections();
      await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
    }
    await rm(this.workDir, { recursive: true, force: true });
  }

  // Opens a carried page in a fresh browser context of 1366 x 768.
  //   shell:  the injected interface: { site, window } (site defaults to the loopback site), or
  //           null for a page without it
  //   clock:  install a fake clock paused at kStartTime
  //   probe:  how the site answers /healthz
  //   prepare: called with the browser context before the page loads
  //   origin: where the carried files are served from (their policy names the loopback site
  //           unless this is bench.compiledLocalOrigin)
  async open(
    pagePath,
    { shell = {}, clock = false, probe = "hang", prepare, origin = this.localOrigin } = {},
  ) {
    this.site.reset(probe);
    const context = await this.browser.newContext({
      viewport: { width: 1366, height: 768 },
      ignoreHTTPSErrors: true,
    });
    await prepare?.(context);
    const page = await context.newPage();
    const record = { errors: [] };
    page.on("pageerror", (error) => record.errors.push(String(error)));

    await page.addInitScript((config) => {
      window.__test = { calls: [], violations: [], contextMenus: [], rejections: [], fetches: 0 };
      // Counting fetch calls shows synchronously whether a timer started a probe.
      const realFetch = window.fetch;
      window.fetch = function (...args) {
        window.__test.fetches += 1;
        return realFetch.apply(this, args);
      };
      addEventListener("securitypolicyviolation", (event) => {
        window.__test.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
      // Listening on window, the last stop of a bubbling event, shows what the page decided.
      addEventListener("contextmenu", (event) => {
        window.__test.contextMenus.push(event.defaultPrevented);
      });
      addEventListener("unhandledrejection", (event) => {
        window.__test.rejections.push(String(event.reason));
      });
      if (config === null) return;
      const operation = (name) => () => {
        window.__test.calls.push(name);
        return config.refuse ? Promise.reject(new Error(`${name} refused`)) : Promise.resolve();
      };
      window.__OMBRELUNE__ = {
        site: config.site,
        window: { minimize: operation("minimize"), close: operation("close") },
      };
    }, shell === null ? null : { site: this.siteOrigin, ...shell });

    if (clock) {
      // Installed a minute early: the installed clock runs until paused, and pausing cannot go back.
      await page.clock.install({ time: kStartTime - 60000 });
      await page.clock.pauseAt(kStartTime);
    }
    const response = await page.goto(origin + pagePath);
    return { context, page, record, response };
  }
}

// Waits until `predicate` (run in the page) returns a truthy value and returns it. A deadline of
// real time only turns a hang into a readable failure; nothing here measures how long things take.
export async function until(page, predicate, arg, what = String(predicate)) {
  const deadline = Date.now() + 15000;
  let last;
  for (;;) {
    last = await page.evaluate(predicate, arg);
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

export async function untilTrue(condition, what) {
  const deadline = Date.now() + 15000;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// The entry page's visible state and the number of probes it has started.
export function entryState(page) {
  return page.evaluate(() => ({
    message: document.getElementById("msg").textContent,
    spinner: !document.getElementById("spin").hidden,
    retry: !document.getElementById("retry").hidden,
    probes: window.__test.fetches,
  }));
}
