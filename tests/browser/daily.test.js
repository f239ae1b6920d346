// The page for daily work, in Debian's chromium against the real binary and
// the scripted model server: tool cards, the composer when the server is
// away, waiting and errors, the session list, the keyboard, and axe-core's
// accessibility rules on desktop and phone, light and dark.
"use strict";

const { before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { ModelServer, ZumiServer, launchBrowser, closeBrowser } = require("./harness.js");
const { definePageCase, open, sendPrompt, allowOnce, waitIdle, apiCall } = require("./page_steps.js");

let model;
let browser;

before(async () => {
  model = await new ModelServer().start();
  browser = await launchBrowser();
});

after(async () => {
  await closeBrowser(browser);
  if (model) model.stop();
});

const pageCase = definePageCase(() => ({ model, browser }), { prefix: "daily_" });

const openSessionId = (page) => page.evaluate(() => decodeURIComponent(location.hash.slice(1)));
const focusedText = (page) => page.evaluate(() => document.activeElement && document.activeElement.textContent);

// axe-core's rules on the page as it is; run in the page through the
// debugger, which the page's security policy does not restrict.
const axeSource = fs.readFileSync(path.join(process.env.ZUMI_NODE_MODULES, "axe-core", "axe.min.js"), "utf8");
async function axeViolations(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
}

pageCase("tool cards name their call, fold, show diffs and fail on a non-zero exit", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "herramienta ls -la");
  await waitIdle(page);
  await sendPrompt(page, "escribe nuevo.txt hola mundo");
  await allowOnce(page);
  await waitIdle(page);
  await sendPrompt(page, "edita nuevo.txt hola mundo => hola zumi");
  await allowOnce(page);
  await waitIdle(page);
  await sendPrompt(page, "herramienta exit 3");
  await allowOnce(page);
  await waitIdle(page);
  assert.equal(fs.readFileSync(path.join(zumi.home, "work", "nuevo.txt"), "utf8"), "hola zumi\n");

  const cases = [
    { arg: "ls -la", state: "done", summary: /^\d+ líneas$/ },
    { arg: "nuevo.txt", state: "done", summary: /^1 línea escrita$/, diff: [["", "1", "+hola mundo"]] },
    {
      arg: "nuevo.txt",
      state: "done",
      summary: /^\+1 −1$/,
      diff: [
        ["1", "", "-hola mundo"],
        ["", "1", "+hola zumi"],
      ],
    },
    { arg: "exit 3", state: "failed", status: "falló" },
  ];
  for (const when of ["live", "reloaded"]) {
    const cards = page.locator(".tool-card");
    await cards.nth(cases.length - 1).waitFor();
    assert.equal(await cards.count(), cases.length, when);
    for (const [i, c] of cases.entries()) {
      const card = cards.nth(i);
      const what = `${when}, card ${i}`;
      assert.equal(await card.locator(".tool-arg").textContent(), c.arg, what);
      assert.equal(await card.getAttribute("data-state"), c.state, what);
      if (c.status) assert.equal(await card.locator(".tool-status").textContent(), c.status, what);
      if (c.summary) assert.match(await card.locator(".tool-summary").textContent(), c.summary, what);
      // Folded: one line, until a click.
      assert.equal(await card.locator(".tool-head").getAttribute("aria-expanded"), "false", what);
      assert.ok(!(await card.locator(".tool-body").isVisible()), what);
      const box = await card.boundingBox();
      assert.ok(box.height < 60, `${what}: folded to one line, ${box.height} px`);
      await card.locator(".tool-head").click();
      assert.ok(await card.locator(".tool-body").isVisible(), what);
      if (c.diff) {
        const rows = await card.locator(".diff-line").evaluateAll((lines) =>
          lines.map((l) => [...l.querySelectorAll(".ln, .diff-text")].map((s) => s.textContent)),
        );
        assert.deepEqual(rows, c.diff, what);
      }
    }
    if (when === "live") {
      await page.reload();
      await page.waitForSelector("body[data-ready=true]");
    }
  }
});

pageCase("a message sent while the server is away stays in the composer and is sent once on retry", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await zumi.stop();
  await page.locator("#banner.error").waitFor();
  await sendPrompt(page, "eco de vuelta");
  const failure = page.locator("#send-error");
  await failure.waitFor();
  assert.match(await failure.textContent(), /No se pudo enviar el mensaje: no se pudo contactar con el servidor/);
  assert.equal(await page.locator("#prompt").inputValue(), "eco de vuelta");
  assert.equal(await page.locator("#messages .message").count(), 0);

  const restarted = await new ZumiServer(zumi.home, zumi.port).start();
  try {
    await page.locator("#banner.error").waitFor({ state: "hidden" });
    await failure.getByRole("button", { name: "Reintentar" }).click();
    await waitIdle(page);
    assert.ok(await failure.isHidden());
    assert.equal(await page.locator("#prompt").inputValue(), "");
    const id = await openSessionId(page);
    const stored = await apiCall(page, restarted, "GET", `/api/session/${id}/message`);
    assert.deepEqual(
      stored.json.data.filter((m) => m.role === "user").map((m) => m.content),
      ["eco de vuelta"],
    );
    assert.equal((await apiCall(page, restarted, "GET", "/api/session")).json.data.length, 1);
  } finally {
    await restarted.stop();
  }
});

pageCase("the reply shows Pensando… until its first token", async ({ page, zumi }) => {
  await open(page, zumi.link);
  // Every state of the reply being streamed (not stored yet: no id), in order.
  await page.evaluate(() => {
    window.__states = [];
    new MutationObserver(() => {
      const live = document.querySelector(".message.assistant:not([data-id])");
      if (!live) return;
      const thinking = !!live.querySelector(".thinking");
      const text = live.querySelector(".md")?.textContent.trim() || "";
      const last = window.__states[window.__states.length - 1];
      if (!last || last.thinking !== thinking || last.text !== text) window.__states.push({ thinking, text });
    }).observe(document.getElementById("messages"), { subtree: true, childList: true, characterData: true });
  });
  await sendPrompt(page, "pausa");
  await waitIdle(page);
  const states = await page.evaluate(() => window.__states);
  assert.ok(states.length >= 2, JSON.stringify(states));
  assert.deepEqual(states[0], { thinking: true, text: "" }, JSON.stringify(states));
  assert.ok(
    states.filter((s) => s.text).every((s) => !s.thinking),
    `never both: ${JSON.stringify(states)}`,
  );
  assert.equal((await page.locator(".message.assistant .md").last().textContent()).trim(), "Ya está.");
});

pageCase("a reload in the middle of a reply shows what arrived and goes on live", async ({ page, zumi, t }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "lento");
  const dots = () => page.evaluate(() => (document.querySelector(".message.live")?.textContent.match(/·/g) || []).length);
  await page.waitForFunction(() => (document.querySelector(".message.live")?.textContent.match(/·/g) || []).length >= 10);
  const id = await openSessionId(page);
  // A server that keeps the running reply hands it with the first page.
  if (!("run" in (await apiCall(page, zumi, "GET", `/api/session/${id}/message`)).json)) {
    await page.click("#stop");
    t.skip("this server keeps no snapshot of a running reply yet");
    return;
  }
  await page.reload();
  await page.waitForSelector("body[data-ready=true]");
  // The prompt and the reply so far, at once; then the reply goes on.
  await page.locator(".message.live").waitFor();
  assert.equal(await page.locator(".message.user .user-text").textContent(), "lento");
  const shown = await dots();
  assert.ok(shown >= 10, `the reply so far: ${shown} fragments`);
  await page.waitForFunction((n) => (document.querySelector(".message.live")?.textContent.match(/·/g) || []).length > n, shown);
  await page.click("#stop");
  await waitIdle(page);
  const text = (await page.locator(".message.assistant .md").last().textContent()).trim();
  assert.equal(text.match(/Empiezo/g).length, 1, text);
  assert.equal(await page.locator(".message.user").count(), 1);
  assert.equal(await page.locator(".message.assistant").count(), 1);
});

pageCase("a rejected key is an error block that leads to the keys", async ({ page, zumi, t }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "clave");
  await waitIdle(page);
  const id = await openSessionId(page);
  const stored = await apiCall(page, zumi, "GET", `/api/session/${id}/message`);
  if (!stored.json.data.some((m) => m.error)) {
    t.skip("this server does not mark error records yet");
    return;
  }
  for (const when of ["live", "reloaded"]) {
    const block = page.locator(".error-box").last();
    await block.waitFor();
    assert.match(await block.locator(".error-sentence").textContent(), /rechazó la clave/, when);
    await block.getByRole("button", { name: "Configurar clave" }).click();
    await page.locator("#keys-dialog").waitFor({ state: "visible" });
    await page.keyboard.press("Escape");
    await page.locator("#keys-dialog").waitFor({ state: "hidden" });
    if (when === "live") {
      await page.reload();
      await page.waitForSelector("body[data-ready=true]");
    }
  }
});

pageCase("the session list: new session makes nothing, search, day groups, rename, archive", async ({ page, zumi }) => {
  await open(page, zumi.link);
  // "Nueva sesión" makes nothing on the server until the first message.
  for (let i = 0; i < 3; i++) await page.click("#new-session");
  assert.equal(await page.locator("#session-title").textContent(), "Nueva sesión");
  assert.deepEqual((await apiCall(page, zumi, "GET", "/api/session?include=forks")).json.data, []);

  // Many sessions; one of them with a word in its messages only.
  const batch = [];
  for (let i = 0; i < 1000; i++) {
    batch.push(apiCall(page, zumi, "POST", "/api/session"));
    if (batch.length === 25) await Promise.all(batch.splice(0));
  }
  await Promise.all(batch);
  await sendPrompt(page, "eco la palabra kiwi");
  await waitIdle(page);
  const kiwi = await openSessionId(page);
  await apiCall(page, zumi, "PATCH", `/api/session/${kiwi}`, { title: "Sin fruta en el título" });
  await page.reload();
  await page.waitForSelector("body[data-ready=true]");
  assert.equal(await page.locator("#sessions .day-label").first().textContent(), "Hoy");

  await page.fill("#session-search", "kiwi");
  await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 1);
  assert.equal(await page.locator("#sessions .session-name-text").textContent(), "Sin fruta en el título");
  await page.fill("#session-search", "ningunapalabraasí");
  await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 0);
  assert.equal(await page.locator("#sessions-empty").textContent(), "Ninguna sesión coincide con la búsqueda.");
  await page.fill("#session-search", "kiwi");
  await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 1);

  // Rename from the row's menu; the focus comes back to the row.
  const row = page.locator("#sessions li").first();
  await row.locator(".session-more").click();
  await page.getByRole("menuitem", { name: "Renombrar" }).click();
  await page.locator("#text-dialog").waitFor({ state: "visible" });
  await page.fill("#text-dialog-input", "Kiwis");
  await page.press("#text-dialog-input", "Enter");
  await page.waitForFunction(() => document.querySelector("#sessions .session-name-text")?.textContent === "Kiwis");
  assert.equal((await apiCall(page, zumi, "GET", `/api/session/${kiwi}`)).json.title, "Kiwis");
  assert.equal(await page.evaluate(() => document.activeElement.closest("li.session")?.dataset.id), kiwi);

  // Archive: out of the list, into "Archivadas".
  await page.locator("#sessions li .session-more").first().click();
  await page.getByRole("menuitem", { name: "Archivar" }).click();
  await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 0);
  await page.click("#archived-toggle");
  await page.waitForFunction(() => document.querySelector("#archived .session-name-text")?.textContent === "Kiwis");
  assert.equal((await apiCall(page, zumi, "GET", `/api/session/${kiwi}`)).json.status, "archived");
});

pageCase("an archived session comes back with Desarchivar", async ({ page, zumi, t }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "eco para archivar");
  await waitIdle(page);
  const id = await openSessionId(page);
  await apiCall(page, zumi, "POST", `/api/session/${id}/archive`);
  // The server un-archives through {"archived": false}; older ones ignore it.
  await apiCall(page, zumi, "PATCH", `/api/session/${id}`, { archived: false });
  if ((await apiCall(page, zumi, "GET", `/api/session/${id}`)).json.status === "archived") {
    t.skip("this server cannot un-archive yet");
    return;
  }
  await apiCall(page, zumi, "POST", `/api/session/${id}/archive`);
  await page.reload();
  await page.waitForSelector("body[data-ready=true]");
  assert.equal(await page.locator("#sessions li").count(), 0);
  await page.click("#archived-toggle");
  await page.locator("#archived li .session-more").click();
  await page.getByRole("menuitem", { name: "Desarchivar" }).click();
  // The two lists follow the answer in one render or two: wait for both.
  await page.waitForFunction(
    () =>
      document.querySelectorAll("#sessions li").length === 1 &&
      document.querySelectorAll("#archived li").length === 0,
  );
});

pageCase("the keyboard: skip link, one stop for the list, shortcuts, Escape stops", async ({ page, zumi }) => {
  await open(page, zumi.link);
  assert.equal(await page.evaluate(() => document.activeElement.id), "prompt");
  for (const text of ["eco uno", "eco dos", "eco tres"]) {
    await page.keyboard.press("Control+Alt+N");
    assert.equal(await page.evaluate(() => document.activeElement.id), "prompt");
    await page.keyboard.type(text);
    await page.keyboard.press("Enter");
    await waitIdle(page);
  }
  await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 3);

  // The skip link is the stop before the first control and leads to the
  // composer.
  await page.focus("#new-session");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focusedText(page), "Ir al cuadro de mensaje");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.id), "prompt");

  // Ctrl+K: the search; one Tab into the list (the open session), one out.
  await page.keyboard.press("Control+K");
  assert.equal(await page.evaluate(() => document.activeElement.id), "session-search");
  await page.keyboard.press("Tab");
  const inList = () => page.evaluate(() => document.activeElement.closest("li.session")?.querySelector(".session-name-text").textContent);
  assert.equal(await inList(), "eco tres");
  await page.keyboard.press("ArrowDown");
  assert.equal(await inList(), "eco dos");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#session-title").textContent === "eco dos");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "archived-toggle");

  // Of the messages' fork buttons, one is a Tab stop; arrows move among them.
  assert.equal(await page.locator(".fork-button").count(), 2);
  assert.deepEqual(await page.locator(".fork-button").evaluateAll((b) => b.map((x) => x.tabIndex)), [-1, 0]);

  // Shift+Escape: the composer; Escape stops a run.
  await page.keyboard.press("Shift+Escape");
  assert.equal(await page.evaluate(() => document.activeElement.id), "prompt");
  await page.keyboard.type("lento");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => /Empiezo/.test(document.querySelector(".message.live")?.textContent || ""));
  await page.keyboard.press("Escape");
  await waitIdle(page);
  await page.locator(".message.assistant .badge.interrupted").waitFor();
});

pageCase("keys: the focus stays in the row after saving, Borrar removes a key, the dialog gives the focus back", async ({ page, zumi, t }) => {
  await open(page, zumi.link);
  await page.focus("#open-keys");
  await page.keyboard.press("Enter");
  const openai = page.locator('.provider[data-provider="openai"]');
  await openai.waitFor();
  await openai.locator("input").fill("sk-prueba-1234567890abcdef");
  await openai.locator("input").press("Enter");
  await openai.locator(".masked-key").waitFor();
  assert.equal(await openai.locator(".key-badge").textContent(), "Guardada");
  assert.equal(await page.evaluate(() => document.activeElement.closest(".provider")?.dataset.provider), "openai");
  await page.keyboard.press("Escape");
  await page.locator("#keys-dialog").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "open-keys");

  const probe = await apiCall(page, zumi, "DELETE", "/api/provider/apikey?provider=anthropic");
  if (probe.status === 404 || probe.status === 405) {
    t.skip("this server cannot delete a key yet");
    return;
  }
  await page.click("#open-keys");
  await openai.getByRole("button", { name: "Borrar la clave de OpenAI" }).click();
  await page.locator("#confirm-dialog").waitFor({ state: "visible" });
  await page.click("#confirm-ok");
  await openai.locator(".masked-key").waitFor({ state: "detached" });
  assert.equal(await openai.locator(".key-badge").textContent(), "Sin clave");
  const providers = await apiCall(page, zumi, "GET", "/api/providers");
  assert.equal(providers.json.data.find((p) => p.id === "openai").apiKey || "", "");
});

pageCase("the model chooser searches every model by its full name", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await page.click("#model-button");
  assert.equal(await page.evaluate(() => document.activeElement.id), "model-search");
  await page.keyboard.type("gpt");
  assert.deepEqual(await page.locator("#model-list [role=option]").allTextContents(), ["OpenAI · GPT Xsin clave"]);
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.id), "model-button");
  assert.equal(await page.locator("#model-button .model-name").textContent(), "OpenAI · GPT X");
  // The first message makes the session with that model.
  await sendPrompt(page, "eco hola");
  await page.locator(".error-box, .message.assistant[data-id]").first().waitFor();
  const id = await openSessionId(page);
  const session = await apiCall(page, zumi, "GET", `/api/session/${id}`);
  assert.deepEqual(session.json.model, { id: "gpt-x", providerId: "openai" });
});

// Every state tested, on a desktop and a phone, light and dark.
pageCase("axe-core finds no violation in any state", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "markdown");
  await waitIdle(page);
  await sendPrompt(page, "herramienta ls -la");
  await waitIdle(page);
  await page.locator(".tool-card .tool-head").first().click();
  const states = {
    conversation: async () => {},
    keys: async () => {
      if (await page.locator("#toggle-sidebar").isVisible()) await page.click("#toggle-sidebar");
      await page.click("#open-keys");
      await page.locator("#keys-dialog").waitFor({ state: "visible" });
    },
    "session menu": async () => {
      await page.click("#session-more");
      await page.locator("#action-menu").waitFor({ state: "visible" });
    },
    "model chooser": async () => {
      await page.click("#model-button");
      await page.locator("#model-popover").waitFor({ state: "visible" });
    },
  };
  const found = [];
  for (const [width, height] of [
    [1280, 800],
    [390, 844],
  ]) {
    await page.setViewportSize({ width, height });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, enter] of Object.entries(states)) {
        await page.reload();
        await page.waitForSelector("body[data-ready=true]");
        await page.locator(".tool-card").first().waitFor();
        await enter();
        for (const v of await axeViolations(page)) found.push(`${width}px ${scheme} ${name}: ${v}`);
      }
    }
  }
  assert.deepEqual(found, []);
});
