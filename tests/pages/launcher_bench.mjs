// Test bench for the demo site's launcher page: its files served on loopback as the site serves
// them (with the program's style sheet, emblem and logo beside them), a small manifest, and in
// the page a stand-in of the program's interface whose answers each test scripts and whose calls
// it reads.

import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { launchChromium, listen, repoRoot, until } from "./harness.mjs";

const kAppFolder = path.join(repoRoot, "tools/demo-site/www/app");
const kFiles = {
  "/app/": [path.join(kAppFolder, "index.html"), "text/html; charset=utf-8"],
  "/app/launcher.js": [path.join(kAppFolder, "launcher.js"), "text/javascript"],
  "/app/launcher.css": [path.join(kAppFolder, "launcher.css"), "text/css"],
  "/app/shell.css": [path.join(repoRoot, "shell/shell.css"), "text/css"],
  "/app/mark.svg": [path.join(repoRoot, "shell/mark.svg"), "image/svg+xml"],
  "/app/logo.webp": [path.join(repoRoot, "shell/logo.webp"), "image/webp"],
};
export const kOfferedVersion = "demo-7";

// The record of a patch run, as the "game-patch" event and patch_status carry it.
export function patchStatus(fields = {}) {
  return { state: "idle", done: 0, total: 0, files: 0, files_done: 0, speed: 0, error: "", version: "", repaired: 0, ...fields };
}

// What the stand-in answers unless a test says otherwise: {ok: value}, {err: text}, or
// "pending" (the call stays open until the test settles it with `settle`).
const kDefaultAnswers = {
  app_info: { ok: { version: "1.1.2", os: "linux x86_64" } },
  get_settings: { ok: { mode: "windowed", size: "1366x768", zoom: 1.0 } },
  patch_status: { ok: patchStatus() },
  patch_disk: { ok: 0 },
  patch_start: "pending",
};

export class LauncherBench {
  static async start() {
    const bench = new LauncherBench();
    const files = new Map();
    for (const [address, [file, type]] of Object.entries(kFiles)) files.set(address, { type, bytes: await readFile(file) });
    files.set("/app/manifest.json", {
      type: "application/json",
      bytes: Buffer.from(JSON.stringify({ v: kOfferedVersion, game: kOfferedVersion, files: {} })),
    });
    bench.server = http.createServer((request, response) => {
      const file = files.get(new URL(request.url, "http://127.0.0.1").pathname);
      response.writeHead(file ? 200 : 404, { "Content-Type": file?.type ?? "text/plain", "Cache-Control": "no-store" });
      response.end(file?.bytes ?? "not found");
    });
    bench.origin = `http://127.0.0.1:${await listen(bench.server)}`;
    bench.browser = await launchChromium();
    return bench;
  }

  async stop() {
    await this.browser?.close();
    this.server?.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // Opens the launcher in a fresh context of 1366 x 768. `answers` replaces some of the
  // stand-in's answers; `shell: false` opens it without the interface, as a browser tab would.
  async open({ answers = {}, shell = true } = {}) {
    const context = await this.browser.newContext({ viewport: { width: 1366, height: 768 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.addInitScript((config) => {
      if (!config) return;
      const fake = { calls: [], answers: config.answers, pending: {}, listeners: {} };
      window.__fake = fake;
      const answer = (cmd, args) => {
        fake.calls.push([cmd, args]);
        const reply = fake.answers[cmd] ?? { ok: null };
        if (reply === "pending") return new Promise((resolve, reject) => (fake.pending[cmd] ??= []).push({ resolve, reject }));
        return "err" in reply ? Promise.reject(reply.err) : Promise.resolve(structuredClone(reply.ok));
      };
      window.__OMBRELUNE__ = {
        site: location.origin,
        invoke: (cmd, args = {}) => answer(cmd, args),
        event: {
          listen(name, handler) {
            (fake.listeners[name] ??= []).push(handler);
            return Promise.resolve(() => Promise.resolve());
          },
          unlisten: () => Promise.resolve(),
        },
        window: { minimize: () => answer("minimize", {}), close: () => answer("close", {}) },
        app: { version: () => Promise.resolve("1.1.2") },
      };
    }, shell ? { answers: { ...kDefaultAnswers, ...answers } } : null);
    await page.goto(`${this.origin}/app/`);
    const launcher = new Launcher(page, errors);
    if (shell) await until(page, () => window.__fake.calls.some(([cmd]) => cmd === "patch_disk"), undefined, "the page's start");
    return { context, launcher };
  }
}

// One open launcher page: drives the stand-in and reads what the player sees.
class Launcher {
  constructor(page, errors) {
    this.page = page;
    this.errors = errors;
  }

  emit(payload) {
    return this.page.evaluate((payload) => {
      for (const handler of window.__fake.listeners["game-patch"] ?? []) handler({ event: "game-patch", id: 1, payload });
    }, payload);
  }

  answer(cmd, reply) {
    return this.page.evaluate(([cmd, reply]) => (window.__fake.answers[cmd] = reply), [cmd, reply]);
  }

  // Settles the oldest open call of `cmd` with {ok} or {err}.
  settle(cmd, reply) {
    return this.page.evaluate(([cmd, reply]) => {
      const call = window.__fake.pending[cmd].shift();
      if ("err" in reply) call.reject(reply.err);
      else call.resolve(reply.ok);
    }, [cmd, reply]);
  }

  // The calls made so far, leaving out the page's start-up queries.
  async calls(...names) {
    const calls = await this.page.evaluate(() => window.__fake.calls);
    return calls.filter(([cmd]) => names.includes(cmd));
  }

  async untilCalled(cmd, count = 1) {
    await until(this.page, ([cmd, count]) => window.__fake.calls.filter(([name]) => name === cmd).length >= count, [cmd, count], `${count} call(s) of ${cmd}`);
  }

  // What the player sees of the files: the main button, the texts and the bar.
  view() {
    return this.page.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      const failure = document.getElementById("failure");
      const main = document.getElementById("main");
      return {
        main: `${main.textContent}${main.disabled ? " (disabled)" : ""}`,
        status: text("status"),
        detail: text("detail"),
        failure: failure.hidden ? "" : failure.textContent,
        percent: document.getElementById("progress").getAttribute("aria-valuenow"),
        pause: !document.getElementById("pause").hidden,
      };
    });
  }

  text(id) {
    return this.page.evaluate((id) => document.getElementById(id).textContent, id);
  }
}
