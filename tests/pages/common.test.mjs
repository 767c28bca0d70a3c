// What both carried pages share: the title bar and its window buttons, the absent context menu,
// a policy that admits every carried file and nothing inline, and the look (screenshots).

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Bench, kTexts, repoRoot, until } from "./harness.mjs";

let bench;
before(async () => (bench = await Bench.start()));
after(async () => bench?.stop());

const kPages = ["/index.html", "/guard.html?p=scan.exe"];

describe("title bar", () => {
  test("a drag region with the emblem and two labelled buttons", async () => {
    for (const pagePath of kPages) {
      const { context, page } = await bench.open(pagePath);
      try {
        const bar = await page.evaluate(() => {
          const drag = document.querySelector("header.tb > .drag");
          const emblem = drag.querySelector("img");
          return {
            dragAttribute: drag.hasAttribute("data-ombrelune-drag-region"),
            emblemAttribute: emblem.hasAttribute("data-ombrelune-drag-region"),
            emblem: [emblem.getAttribute("src"), emblem.alt, emblem.width, emblem.height],
            text: drag.textContent.trim(),
            appRegion: getComputedStyle(drag).getPropertyValue("app-region"),
          };
        });
        assert.deepEqual(
          bar,
          {
            dragAttribute: true,
            emblemAttribute: true,
            emblem: ["mark.svg", "", 18, 18],
            text: "Ombrelune",
            appRegion: "drag",
          },
          pagePath,
        );
        // The accessible names come from aria-label alone: the icons are hidden.
        await page.getByRole("button", { name: "Minimizar", exact: true }).waitFor();
        await page.getByRole("button", { name: "Fechar", exact: true }).waitFor();
        assert.equal(await page.locator("#close.x").count(), 1, pagePath);
      } finally {
        await context.close();
      }
    }
  });

  test("the buttons minimise and close the window through the shell", async () => {
    const cases = [
      { name: "operations succeed", shell: {}, calls: ["minimize", "close"] },
      { name: "operations refused", shell: { refuse: true }, calls: ["minimize", "close"] },
      { name: "no shell interface", shell: null, calls: [] },
    ];
    for (const pagePath of kPages) {
      for (const c of cases) {
        const what = `${pagePath}, ${c.name}`;
        const { context, page, record } = await bench.open(pagePath, { shell: c.shell });
        try {
          await page.getByRole("button", { name: "Minimizar" }).click();
          await page.getByRole("button", { name: "Fechar" }).click();
          // Let refused operations settle before looking for unhandled rejections.
          await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
          const seen = await page.evaluate(() => ({
            calls: window.__test.calls,
            rejections: window.__test.rejections,
          }));
          assert.deepEqual(seen, { calls: c.calls, rejections: [] }, what);
          assert.deepEqual(record.errors, [], what);
        } finally {
          await context.close();
        }
      }
    }
  });
});

test("right-clicking anywhere opens no context menu", async () => {
  for (const pagePath of kPages) {
    const { context, page } = await bench.open(pagePath);
    try {
      for (const selector of [".drag", "#min", "main", ".logo", "main p"]) {
        await page.click(selector, { button: "right" });
      }
      assert.deepEqual(
        await page.evaluate(() => window.__test.contextMenus),
        [true, true, true, true, true],
        pagePath,
      );
    } finally {
      await context.close();
    }
  }
});

test("the policy admits every carried file and nothing inline", async () => {
  for (const pagePath of kPages) {
    const { context, page, response } = await bench.open(pagePath);
    try {
      assert.equal(response.headers()["content-security-policy"], bench.policies[0], pagePath);
      await page.waitForLoadState("load");
      const loaded = await page.evaluate(() => ({
        images: [...document.images].map((image) => [
          image.getAttribute("src"),
          image.complete && image.naturalWidth > 0,
        ]),
        logo: [document.querySelector(".logo").naturalWidth, document.querySelector(".logo").naturalHeight],
        styled: getComputedStyle(document.body).backgroundImage.startsWith("radial-gradient"),
        scripted: document.querySelectorAll("script").length === 1 && !!window.__test,
        violations: window.__test.violations,
      }));
      assert.deepEqual(
        loaded,
        {
          images: [
            ["mark.svg", true],
            ["logo.webp", true],
          ],
          logo: [440, 240],
          styled: true,
          scripted: true,
          violations: [],
        },
        pagePath,
      );

      // The policy is in force: an inline script is refused and reported.
      await page.evaluate(() => {
        const script = document.createElement("script");
        script.textContent = "window.__inline = true";
        document.body.append(script);
      });
      await until(page, () => window.__test.violations.length > 0, undefined, "the violation");
      assert.equal(await page.evaluate(() => window.__inline), undefined, pagePath);
    } finally {
      await context.close();
    }
  }
});

test("both pages look right at 1366 x 768 (screenshots)", async () => {
  const folder = path.join(repoRoot, "build/pages-screenshots");
  await mkdir(folder, { recursive: true });
  const shots = [
    { file: "index.png", pagePath: "/index.html", probe: "hang" },
    { file: "index-failed.png", pagePath: "/index.html", probe: "drop" },
    { file: "guard.png", pagePath: "/guard.html?p=scan.exe", probe: "hang" },
  ];
  for (const shot of shots) {
    const { context, page } = await bench.open(shot.pagePath, { probe: shot.probe });
    try {
      if (shot.probe === "drop") {
        await until(page, (text) => document.getElementById("msg").textContent === text, kTexts.noAnswer);
      }
      await page.waitForLoadState("load");
      const look = await page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          viewport: [innerWidth, innerHeight],
          scrolls: document.documentElement.scrollHeight > innerHeight,
          titleBar: style(".tb").height,
          button: document.querySelector(".btn")
            ? [style(".btn").backgroundColor, style(".btn").color]
            : null,
        };
      });
      assert.deepEqual(look.viewport, [1366, 768], shot.file);
      assert.equal(look.scrolls, false, shot.file);
      assert.equal(look.titleBar, "36px", shot.file);
      if (look.button) assert.deepEqual(look.button, ["rgb(191, 59, 38)", "rgb(255, 245, 236)"]);
      // Freeze the spinner so the picture is the same on every run.
      await page.screenshot({ path: path.join(folder, shot.file), animations: "disabled" });
    } finally {
      await context.close();
    }
  }
});
