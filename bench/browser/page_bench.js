// Benchmarks of the page of `zumi serve` in Debian's chromium (run by the
// target browser_bench of a -DZUMI_BENCH=ON build):
//   1. first load of "/": bytes transferred and time until the page is
//      usable (goal: <= 200 KB, <= 300 ms on loopback);
//   2. a reply of 20,000 streamed fragments: the longest main-thread task
//      (goal: none over 50 ms) and the exact final text;
//   3. opening a session of 2,000 stored messages (goal: <= 500 ms).
"use strict";

const { execFileSync } = require("node:child_process");
const path = require("node:path");
const harness = require(path.join(process.env.ZUMI_SOURCE_DIR, "tests/browser/harness.js"));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function firstLoad(browser, zumi) {
  const loads = [];
  for (let i = 0; i < 7; i++) {
    const page = await browser.newPage();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    let bytes = 0;
    cdp.on("Network.loadingFinished", (e) => (bytes += e.encodedDataLength));
    await harness.holdToken(page, zumi);
    await page.goto(zumi.origin + "/");
    await page.waitForSelector("body[data-ready=true]");
    const ready = await page.evaluate(() => performance.getEntriesByName("zumi-ready")[0].startTime);
    await page.waitForTimeout(200);
    loads.push({ bytes, ready });
    await page.close();
  }
  return { bytes: median(loads.map((l) => l.bytes)), readyMs: median(loads.map((l) => l.ready)), all: loads };
}

async function longReply(browser, zumi, fragments) {
  const page = await browser.newPage();
  await harness.holdToken(page, zumi);
  await page.goto(zumi.origin + "/");
  await page.waitForSelector("body[data-ready=true]");
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(e.duration);
    }).observe({ type: "longtask" });
  });
  const start = Date.now();
  await page.fill("#prompt", `rafaga ${fragments}`);
  await page.press("#prompt", "Enter");
  await page.waitForFunction(() => document.querySelector(".message.assistant[data-id] .md"), null, { timeout: 300000 });
  const elapsed = Date.now() - start;
  const text = (await page.locator(".message.assistant .md").last().textContent()).trim();
  const want = Array.from({ length: fragments }, (_, i) => `f${i}`).join(" ");
  const long = await page.evaluate(() => window.__long);
  await page.close();
  return { exact: text === want, textLength: text.length, elapsedMs: elapsed, longTasks: long.length, maxLongTaskMs: long.length ? Math.max(...long) : 0 };
}

async function bigSession(browser, zumi, id) {
  const times = [];
  for (let i = 0; i < 5; i++) {
    const page = await browser.newPage();
    await harness.holdToken(page, zumi);
    await page.goto(zumi.origin + "/");
    await page.waitForSelector("body[data-ready=true]");
    const ms = await page.evaluate(async (sid) => {
      const start = performance.now();
      document.querySelector(`#sessions li[data-id="${sid}"] button`).click();
      await new Promise((resolve) => {
        const check = () => (document.querySelectorAll("#messages .message").length > 1000 ? resolve() : requestAnimationFrame(check));
        check();
      });
      // Until the frame with the messages has been painted.
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - start;
    }, id);
    const shown = await page.locator("#messages .message").count();
    times.push({ ms, shown });
    await page.close();
  }
  return { medianMs: median(times.map((t) => t.ms)), shown: times[0].shown, all: times.map((t) => Math.round(t.ms)) };
}

(async () => {
  const model = await new harness.ModelServer().start();
  const home = harness.makeHome(model.url);
  let zumi = await new harness.ZumiServer(home).start();
  await zumi.stop(); // the database exists now
  const id = execFileSync(process.env.ZUMI_FILL_SESSION, [path.join(home, ".zumi/data/zumi.db"), "2000"]).toString().trim();
  zumi = await new harness.ZumiServer(home, zumi.port).start();
  const browser = await harness.launchBrowser();
  try {
    const load = await firstLoad(browser, zumi);
    console.log(`first load: ${(load.bytes / 1024).toFixed(1)} KB transferred, usable after ${load.readyMs.toFixed(0)} ms (median of ${load.all.length}; goals 200 KB, 300 ms)`);
    const session = await bigSession(browser, zumi, id);
    console.log(`session of 2,000 messages: ${session.medianMs.toFixed(0)} ms to show ${session.shown} entries (runs: ${session.all.join(", ")} ms; goal 500 ms)`);
    const reply = await longReply(browser, zumi, 20000);
    console.log(`reply of 20,000 fragments: final text exact: ${reply.exact} (${reply.textLength} chars), ${reply.elapsedMs} ms end to end, ${reply.longTasks} long tasks, longest ${reply.maxLongTaskMs.toFixed(0)} ms (goal: none over 50 ms)`);
  } finally {
    await harness.closeBrowser(browser);
    await zumi.stop();
    model.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
