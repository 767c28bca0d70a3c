// The notice page: the name of the program it was given, reduced to a safe short text.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Bench } from "./harness.mjs";

let bench;
before(async () => (bench = await Bench.start()));
after(async () => bench?.stop());

test("the notice page shows the given name as filtered plain text", async () => {
  const cases = [
    { name: "no p", query: "", shown: "—" },
    { name: "empty p", query: "?p=", shown: "—" },
    { name: "plain name", p: "proc_1-2.exe", shown: "proc_1-2.exe" },
    { name: "spaces", p: "Memory Tool 7.5.exe", shown: "MemoryTool7.5.exe" },
    { name: "slashes", p: "C:\\Tools/scan.exe", shown: "CToolsscan.exe" },
    { name: "markup", p: "<b>x</b>", shown: "bxb" },
    {
      name: "script-bearing markup",
      p: '<img src=x onerror="window.__hit=1">',
      shown: "imgsrcxonerrorwindow.__hit1",
    },
    { name: "only removed characters", p: "<>/ \\!?", shown: "—" },
    { name: "non-ASCII letters", p: "pçãoé.exe", shown: "po.exe" },
    { name: "non-ASCII only", p: "ÇÃ—", shown: "—" },
    { name: "cut at 48", p: "a".repeat(60), shown: "a".repeat(48) },
    { name: "cut after removal", p: "a b/".repeat(30), shown: "ab".repeat(24) },
    { name: "first p wins", query: "?p=one&p=two", shown: "one" },
  ];
  const { context, page, record } = await bench.open("/guard.html");
  try {
    for (const c of cases) {
      const query = c.query ?? `?p=${encodeURIComponent(c.p)}`;
      await page.goto(`${bench.localOrigin}/guard.html${query}`);
      const proc = await page.evaluate(() => {
        const element = document.getElementById("proc");
        return { text: element.textContent, children: element.childElementCount };
      });
      assert.deepEqual(proc, { text: c.shown, children: 0 }, c.name);
      assert.equal(await page.evaluate(() => window.__hit), undefined, c.name);
      assert.equal(await page.locator("img").count(), 2, c.name); // the emblem and the logo
    }
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
});
