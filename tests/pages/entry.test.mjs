// The entry page's connection check: probe the game site, hand over on any answer, otherwise
// explain and retry with a growing delay. Timers run on a fake clock; no test waits them out.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Bench, entryState, kCompiledSite, kStartTime, kTexts, until, untilTrue } from "./harness.mjs";

let bench;
before(async () => (bench = await Bench.start()));
after(async () => bench?.stop());

// Waits for the failure shown after probe number `attempt`.
async function untilFailed(page, attempt, text = kTexts.noAnswer) {
  await untilTrue(() => bench.site.probes.length >= attempt, `probe ${attempt}`);
  await until(
    page,
    (text) => {
      const retry = document.getElementById("retry");
      return !retry.hidden && document.getElementById("msg").textContent === text;
    },
    text,
    `failure ${attempt}`,
  );
}

describe("handing over to the launcher", () => {
  test("any HTTP answer to the probe replaces the page with the launcher", async () => {
    for (const status of [200, 204, 404, 500, 503]) {
      const { context, page } = await bench.open("/index.html", { probe: { status } });
      try {
        await page.waitForURL(`${bench.siteOrigin}/app/`);
        assert.equal(bench.site.probes.length, 1, `status ${status}`);
        // The tab's blank first page and the launcher: the entry page's own entry was replaced.
        assert.equal(await page.evaluate(() => history.length), 2, `status ${status}`);
      } finally {
        await context.close();
      }
    }
  });

  test("the probe is a no-cors, uncached request carrying the time", async () => {
    const { context, page } = await bench.open("/index.html", { clock: true });
    try {
      await untilTrue(() => bench.site.probes.length === 1, "the probe");
      const [probe] = bench.site.probes;
      assert.equal(probe.url, `/healthz?t=${kStartTime}`);
      assert.equal(probe.headers["sec-fetch-mode"], "no-cors");
      assert.equal(probe.headers["cache-control"], "no-cache");
      assert.deepEqual(await entryState(page), {
        message: kTexts.connecting,
        spinner: true,
        retry: false,
        probes: 1,
      });
    } finally {
      await context.close();
    }
  });

  test("the probe goes to the compiled site unless the shell names a bare https origin", async () => {
    const cases = [
      { name: "no interface", shell: null },
      { name: "no site named", shell: { site: undefined } },
      { name: "plain http", shell: { site: "http://127.0.0.1:1" } },
      { name: "with a path", shell: { site: "https://127.0.0.1:1/x" } },
      { name: "not a URL", shell: { site: "javascript:alert(1)" } },
    ];
    for (const c of cases) {
      // The compiled site is answered here in the browser; nothing reaches the network.
      const probes = [];
      const { context, page } = await bench.open("/index.html", {
        shell: c.shell,
        origin: bench.compiledLocalOrigin,
        prepare: (context) =>
          context.route(`${kCompiledSite}/**`, (route) => {
            probes.push(route.request().url());
            return route.fulfill({ status: 200, body: "" });
          }),
      });
      try {
        await untilTrue(() => page.url() === `${kCompiledSite}/app/`, `${c.name}: launcher`);
        assert.match(probes[0], /^https:\/\/ombrelune\.com\.br\/healthz\?t=\d+$/, c.name);
        assert.equal(bench.site.probes.length, 0, c.name);
      } finally {
        await context.close();
      }
    }
  });
});

describe("failing and retrying", () => {
  test("a hanging probe is aborted after 8 s and counts as a failure", async () => {
    const { context, page } = await bench.open("/index.html", { clock: true });
    try {
      await untilTrue(() => bench.site.probes.length === 1, "the probe");
      await page.clock.runFor(7999);
      assert.deepEqual(await entryState(page), {
        message: kTexts.connecting,
        spinner: true,
        retry: false,
        probes: 1,
      });

      await page.clock.runFor(1);
      await untilFailed(page, 1);
      assert.equal((await entryState(page)).spinner, false);
      await bench.site.probes[0].closed; // the browser gave the request up

      // Counted as the first failure: the next attempt comes 4 s later.
      await page.clock.runFor(3999);
      assert.equal((await entryState(page)).retry, true);
      await page.clock.runFor(1);
      assert.deepEqual(await entryState(page), {
        message: kTexts.retrying,
        spinner: true,
        retry: false,
        probes: 2,
      });
      await untilTrue(() => bench.site.probes.length === 2, "the second probe");
    } finally {
      await context.close();
    }
  });

  test("retries wait 4, 8, 12 … s and stay at 30 s from the eighth failure", async () => {
    const { context, page } = await bench.open("/index.html", { clock: true, probe: "drop" });
    try {
      for (let attempt = 1; attempt <= 10; ++attempt) {
        await untilFailed(page, attempt);
        const delay = Math.min(30000, 4000 * attempt);
        await page.clock.runFor(delay - 1);
        assert.equal((await entryState(page)).probes, attempt, `still waiting after failure ${attempt}`);
        await page.clock.runFor(1);
        assert.equal((await entryState(page)).probes, attempt + 1, `retried ${delay} ms after failure ${attempt}`);
      }
      await untilFailed(page, 11);
    } finally {
      await context.close();
    }
  });

  test("a retry click probes at once and replaces the pending retry", async () => {
    const { context, page } = await bench.open("/index.html", { clock: true, probe: "drop" });
    try {
      await untilFailed(page, 1);
      await page.click("#retry");
      await untilFailed(page, 2);
      // The retry that was pending from the first failure (due at 4 s) is gone; the second
      // failure's own retry is due 8 s after it.
      await page.clock.runFor(7999);
      assert.equal((await entryState(page)).probes, 2);
      await page.clock.runFor(1);
      assert.equal((await entryState(page)).probes, 3);
      await untilFailed(page, 3);
    } finally {
      await context.close();
    }
  });

  test("offline, the page says so, and coming back online probes at once", async () => {
    const { context, page } = await bench.open("/index.html", { clock: true });
    try {
      await untilTrue(() => bench.site.probes.length === 1, "the probe");
      await context.setOffline(true);
      await page.clock.runFor(8000);
      await until(
        page,
        (text) => document.getElementById("msg").textContent === text,
        kTexts.offline,
        "the offline text",
      );
      assert.equal(await page.evaluate(() => navigator.onLine), false);

      bench.site.probeReply = { status: 204 };
      await context.setOffline(false);
      // No clock step: the `online` event alone starts the probe that finds the site.
      await untilTrue(() => page.url() === `${bench.siteOrigin}/app/`, "the launcher");
    } finally {
      await context.close();
    }
  });

  test("an online event while a probe is out leaves a single retry pending", async () => {
    const { context, page } = await bench.open("/index.html", { clock: true });
    try {
      await untilTrue(() => bench.site.probes.length === 1, "the first probe");
      await page.evaluate(() => window.dispatchEvent(new Event("online")));
      await untilTrue(() => bench.site.probes.length === 2, "the second probe");
      await bench.site.probes[0].closed; // the older probe is given up

      await page.clock.runFor(8000);
      await untilFailed(page, 2);
      // Both probes counted as attempts, and only one retry is pending: 8 s for attempt two.
      await page.clock.runFor(7999);
      assert.equal((await entryState(page)).probes, 2);
      await page.clock.runFor(1);
      assert.equal((await entryState(page)).probes, 3);
    } finally {
      await context.close();
    }
  });
});
