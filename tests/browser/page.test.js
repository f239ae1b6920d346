// The page of `zumi serve` in Debian's chromium, against the real binary and
// a scripted model server. A failing case leaves a screenshot in
// $ZUMI_SCREENSHOTS/<case>.png.
"use strict";

const { before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { ModelServer, ZumiServer, makeHome, launchBrowser, closeBrowser, freePort } = require("./harness.js");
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

const pageCase = definePageCase(() => ({ model, browser }), { clearCookies: true });

// Opens the page at `url` without a credential and gets in as a user does
// in a tab of their own: by pasting the token of the server's file.
async function enterWithToken(page, zumi, url) {
  await page.goto(url || zumi.origin + "/");
  await page.locator("#access-dialog").waitFor({ state: "visible" });
  await page.fill("#access-token", zumi.token());
  await page.press("#access-token", "Enter");
  await page.waitForSelector("body[data-ready=true]");
}

const lastAssistantText = (page) => page.locator(".message.assistant .md").last();

pageCase("first load shows the empty state", async ({ page, zumi }) => {
  await open(page, zumi.link);
  // The one-time code is off the address bar; the token is in this tab only.
  assert.equal(new URL(page.url()).searchParams.get("code"), null);
  assert.equal(await page.evaluate(() => sessionStorage.getItem("zumi.token")), zumi.token());
  assert.equal(await page.locator("#sessions-empty").textContent(), "Todavía no hay sesiones.");
  assert.ok(await page.locator("#sessions-empty").isVisible());
  assert.equal(await page.locator("#sessions li").count(), 0);
  assert.ok(await page.locator("#welcome").isVisible());
  assert.equal(await page.locator("#send").textContent(), "Enviar");
  assert.equal(await page.locator("html").getAttribute("lang"), "es");
  // The model choice comes from the API, named in full.
  assert.equal(await page.locator("#model-button .model-name").textContent(), "OpenCode · DeepSeek V4 Flash");
  // The composer has the focus.
  assert.equal(await page.evaluate(() => document.activeElement.id), "prompt");
  // Every control is reachable with a name.
  for (const id of ["#prompt", "#model-button", "#toggle-sidebar", "#session-search"]) {
    const name = await page.locator(id).evaluate((e) => (e.labels && e.labels[0] ? e.labels[0].textContent : e.getAttribute("aria-label")));
    assert.ok(name && name.trim(), id);
  }
});

pageCase("a prompt streams its answer in order", async ({ page, zumi }) => {
  await open(page, zumi.link);
  // Every state of the reply's text, as the page showed it.
  await page.evaluate(() => {
    window.__seen = [];
    new MutationObserver(() => {
      const md = document.querySelector(".message.assistant .md");
      if (md) window.__seen.push(md.textContent.trim());
    }).observe(document.getElementById("messages"), { subtree: true, childList: true, characterData: true });
  });
  await page.fill("#prompt", "eco uno dos tres cuatro");
  await page.press("#prompt", "Shift+Enter");
  await page.type("#prompt", "cinco seis");
  assert.equal(await page.locator("#prompt").inputValue(), "eco uno dos tres cuatro\ncinco seis");
  await page.press("#prompt", "Enter");
  await waitIdle(page);
  await page.waitForFunction(() => document.querySelector(".message.assistant .md")?.textContent.trim() === "uno dos tres cuatro cinco seis");
  const seen = (await page.evaluate(() => window.__seen)).filter((t) => t);
  assert.ok(seen.length >= 2, `the reply came in several steps: ${JSON.stringify(seen)}`);
  // Every state shown is a prefix of the answer, each at least as long as the one before.
  for (let i = 0; i < seen.length; i++) {
    assert.ok("uno dos tres cuatro cinco seis".startsWith(seen[i]), `a prefix of the answer: ${JSON.stringify(seen)}`);
    if (i > 0) assert.ok(seen[i].length >= seen[i - 1].length, `in order: ${JSON.stringify(seen)}`);
  }
  assert.equal(await page.locator(".message.user .user-text").textContent(), "eco uno dos tres cuatro\ncinco seis");
  // The session is listed, titled after the prompt.
  await page.waitForFunction(() => document.querySelector("#sessions .session-name-text")?.textContent.startsWith("eco uno dos"));
  assert.equal(await page.locator("#prompt").inputValue(), "");
});

pageCase("a tool call shows its card with arguments and result", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "herramienta echo hola-desde-bash");
  await waitIdle(page);
  const card = page.locator(".tool-card").first();
  await card.waitFor();
  assert.equal(await card.locator(".tool-name").textContent(), "bash");
  assert.equal(await card.locator(".tool-arg").textContent(), "echo hola-desde-bash");
  assert.equal(await card.locator(".tool-status").textContent(), "terminada");
  // Folded to its header; a click opens the arguments and the output.
  assert.ok(!(await card.locator(".tool-output").isVisible()));
  await card.locator(".tool-head").click();
  assert.match(await card.locator(".tool-args").textContent(), /"command": "echo hola-desde-bash"/);
  assert.match(await card.locator(".tool-output").textContent(), /hola-desde-bash/);
  assert.ok(await card.locator(".tool-output").isVisible());
  assert.equal((await lastAssistantText(page).textContent()).trim(), "Hecho.");
});

// The page's sessions ask before a call that changes something: the card
// shows what it would do, takes the focus, and is answered by keyboard alone.
pageCase("an approval card allows and denies with the keyboard only", async ({ page, zumi }) => {
  await open(page, zumi.link);
  const work = path.join(zumi.home, "work");
  const focused = () => page.evaluate(() => document.activeElement && document.activeElement.textContent);

  await sendPrompt(page, "escribe nuevo.txt hola mundo");
  const card = page.locator(".approval-card");
  await card.waitFor();
  assert.equal(await card.locator(".diff-add").last().textContent(), "+hola mundo\n");
  assert.match(await card.locator(".diff-file").first().textContent(), /\/dev\/null/);
  assert.equal(await focused(), "Permitir una vez");
  await page.keyboard.press("Enter");
  await waitIdle(page);
  assert.equal(await page.locator(".approval-card").count(), 0);
  assert.equal(fs.readFileSync(path.join(work, "nuevo.txt"), "utf8"), "hola mundo\n");

  await sendPrompt(page, "herramienta rm nuevo.txt");
  await card.waitFor();
  assert.equal(await card.locator(".approval-preview").textContent(), "rm nuevo.txt");
  assert.equal(await focused(), "Permitir una vez");
  await page.keyboard.press("Tab"); // Permitir en esta sesión
  await page.keyboard.press("Tab"); // the message for the model
  await page.keyboard.type("mejor no");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "Denegar");
  await page.keyboard.press("Enter");
  await waitIdle(page);
  assert.equal(await page.locator(".approval-card").count(), 0);
  assert.ok(fs.existsSync(path.join(work, "nuevo.txt")));
  const denied = page.locator(".tool-card").last();
  assert.equal(await denied.getAttribute("data-state"), "failed");
  assert.match(await denied.locator(".tool-output").textContent(), /El usuario no lo permitió: mejor no/);
});

pageCase("a command that exits non-zero shows a failed card, also after a reload", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "herramienta ls /noexiste; exit 3");
  await allowOnce(page);
  await waitIdle(page);
  for (const when of ["live", "reloaded"]) {
    const card = page.locator(".tool-card").first();
    await card.waitFor();
    assert.equal(await card.locator(".tool-status").textContent(), "falló", when);
    assert.equal(await card.getAttribute("data-state"), "failed", when);
    const output = await card.locator(".tool-output").textContent();
    assert.match(output, /\/noexiste/, when);
    assert.match(output, /exit status 3/, when);
    if (when === "live") {
      await page.reload();
      await page.waitForSelector("body[data-ready=true]");
    }
  }
});

pageCase("an error shows its text", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "fallo");
  await waitIdle(page);
  // Stored as the reply, and shown again after a reload.
  await page.waitForFunction(() => /petición rechazada/.test(document.querySelector("#messages").textContent));
  await page.reload();
  await page.waitForSelector("body[data-ready=true]");
  await page.waitForFunction(() => /petición rechazada/.test(document.querySelector("#messages").textContent));
});

pageCase("stop interrupts a slow reply and marks it", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "lento");
  await page.waitForFunction(() => /Empiezo/.test(document.querySelector(".message.live")?.textContent || ""));
  await page.locator("#stop").waitFor({ state: "visible" });
  await page.locator("#sessions .run-dot").waitFor();
  await page.click("#stop");
  await waitIdle(page);
  await page.locator(".message.assistant .badge.interrupted").waitFor();
  assert.equal(await page.locator(".message.assistant .badge.interrupted").first().textContent(), "Interrumpida");
  assert.ok(await page.locator("#send").isVisible());
  assert.equal(await page.locator("#sessions .run-dot").count(), 0);
  const text = (await lastAssistantText(page).textContent()).trim();
  assert.ok(text.startsWith("Empiezo") && text.length < 200, text);
});

pageCase("the list follows create, archive, delete and fork, in two tabs", async ({ page, zumi }) => {
  await open(page, zumi.link);
  const other = await browser.newPage();
  try {
    await enterWithToken(other, zumi);
    // The first message makes the session.
    await sendPrompt(page, "eco primera respuesta");
    await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 1);
    await other.waitForFunction(() => document.querySelectorAll("#sessions li").length === 1);
    await waitIdle(page);
    await page.waitForFunction(() => document.querySelectorAll(".message.assistant[data-id]").length === 1);
    // The other tab sees the run end too and its session moves.
    await other.waitForFunction(() => /eco primera/.test(document.querySelector("#sessions").textContent));

    // Fork from the first message: a new session with that message only.
    await page.locator(".message.user .fork-button").first().click();
    await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 2);
    await page.waitForFunction(() => /^eco primera respuesta \((fork|bifurcación)\)$/.test(document.querySelector("#session-title").textContent));
    assert.equal(await page.locator("#messages .message").count(), 1);
    assert.match(await page.locator("#sessions li").first().textContent(), /bifurcación/);
    await other.waitForFunction(() => document.querySelectorAll("#sessions li").length === 2);

    // Archived from the session's menu: it leaves the list for "Archivadas".
    await page.click("#session-more");
    await page.getByRole("menuitem", { name: "Archivar" }).click();
    await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 1);
    await other.waitForFunction(() => document.querySelectorAll("#sessions li").length === 1);
    await page.click("#archived-toggle");
    await page.waitForFunction(() => document.querySelectorAll("#archived li").length === 1);

    await page.click("#session-more");
    await page.getByRole("menuitem", { name: "Eliminar" }).click();
    await page.locator("#confirm-dialog").waitFor({ state: "visible" });
    assert.match(await page.locator("#confirm-text").textContent(), /¿Eliminar la sesión/);
    await page.click("#confirm-cancel");
    // The focus is back on the button that opened the menu.
    assert.equal(await page.evaluate(() => document.activeElement.id), "session-more");
    assert.equal(await page.locator("#archived li").count(), 1);
    await page.click("#session-more");
    await page.getByRole("menuitem", { name: "Eliminar" }).click();
    await page.click("#confirm-ok");
    await page.waitForFunction(() => document.querySelectorAll("#archived li").length === 0);
    assert.equal(await page.locator("#sessions li").count(), 1);
    const listed = await apiCall(page, zumi, "GET", "/api/session?include=forks");
    assert.equal(listed.json.data.length, 1);
  } finally {
    await other.close();
  }
});

pageCase("setting a key shows it masked", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await page.click("#open-keys");
  const openai = page.locator('.provider[data-provider="openai"]');
  await openai.waitFor();
  assert.match(await openai.textContent(), /Sin clave/);
  const key = "sk-prueba-1234567890abcdef";
  await openai.locator("input").fill(key);
  await openai.locator("button[type=submit]").click();
  await page.waitForFunction(() => document.querySelector('.provider[data-provider="openai"] .masked-key'));
  const shown = await openai.locator(".masked-key").textContent();
  const providers = await apiCall(page, zumi, "GET", "/api/providers");
  const fromApi = providers.json.data.find((p) => p.id === "openai").apiKey;
  assert.equal(shown, fromApi);
  assert.notEqual(shown, key);
  assert.ok(!(await page.content()).includes(key), "the whole key is nowhere in the page");
  assert.equal(await openai.locator(".key-badge").textContent(), "Guardada");
});

pageCase("markup from the model and from a tool shows as text and runs nothing", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "xss");
  await waitIdle(page);
  await page.waitForFunction(() => /fin\./.test(document.querySelector("#messages").textContent));
  const reply = await lastAssistantText(page).textContent();
  assert.match(reply, /<img src=x onerror=/);
  assert.match(reply, /<script>window.__pwned='script'<\/script>/);

  await sendPrompt(page, "herramienta printf '<img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script>'");
  await allowOnce(page);
  await waitIdle(page);
  // Opened, so that the output is on screen.
  await page.locator(".tool-card .tool-head").last().click();
  const output = page.locator(".tool-output").last();
  await output.waitFor();
  assert.match(await output.textContent(), /<img src=x onerror="window.__pwned=1"><script>window.__pwned=2<\/script>/);

  await page.reload();
  await page.waitForSelector("body[data-ready=true]");
  await page.locator(".tool-card .tool-head").last().click();
  await page.waitForSelector(".tool-output");
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator("#messages img, #messages script").count(), 0);
});

pageCase("after a server restart the page shows what happened meanwhile", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "eco antes");
  await waitIdle(page);
  await page.waitForFunction(() => document.querySelector(".message.assistant .md")?.textContent.trim() === "antes");
  const id = await page.evaluate(() => decodeURIComponent(location.hash.slice(1)));

  await zumi.stop();
  await page.locator("#banner.error").waitFor();
  assert.match(await page.locator("#banner").textContent(), /Sin conexión/);
  const restarted = await new ZumiServer(zumi.home, zumi.port).start();
  try {
    // While the page is still away: a prompt in the open session and a new
    // session. The restarted server kept the token, which the tab still holds.
    assert.equal(restarted.token(), zumi.token());
    const prompt = await apiCall(page, restarted, "POST", `/api/session/${id}/prompt`, { prompt: { text: "eco mientras tanto" } });
    assert.equal(prompt.status, 200);
    await apiCall(page, restarted, "POST", "/api/session");
    await page.waitForFunction(() => /mientras tanto/.test(document.querySelector("#messages").textContent), null, { timeout: 60000 });
    await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 2);
    await page.locator("#banner.error").waitFor({ state: "hidden" });
  } finally {
    await restarted.stop();
  }
});

pageCase("the page works at localhost and at 127.0.0.1", async ({ page, zumi }) => {
  for (const host of ["127.0.0.1", "localhost"]) {
    // The link works once; the other origin's tab takes the pasted token.
    if (host === "127.0.0.1") await open(page, zumi.linkAt(host));
    else await enterWithToken(page, zumi, `http://${host}:${zumi.port}/`);
    assert.equal(new URL(page.url()).hostname, host);
    await page.click("#new-session");
    await sendPrompt(page, `eco desde ${host}`);
    await waitIdle(page);
    await page.waitForFunction((h) => document.querySelector(".message.assistant .md")?.textContent.trim() === `desde ${h}`, host);
  }
  await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 2);
});

pageCase("a page on another origin is refused", async ({ page, zumi }) => {
  const port = await freePort();
  const foreign = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>otra</title><p>otra página</p>");
  });
  await new Promise((r) => foreign.listen(port, "127.0.0.1", r));
  try {
    await open(page, zumi.link); // the access token is in the browser now
    const other = await browser.newPage();
    try {
      await other.goto(`http://127.0.0.1:${port}/`);
      const outcome = await other.evaluate(async (api) => {
        const tries = {};
        for (const [name, init] of [["list", {}], ["create", { method: "POST" }]]) {
          try {
            const r = await fetch(api + "/api/session", { credentials: "include", ...init });
            tries[name] = r.status;
          } catch (e) {
            tries[name] = "blocked";
          }
        }
        tries.events = await new Promise((resolve) => {
          const es = new EventSource(api + "/api/event", { withCredentials: true });
          es.onopen = () => { es.close(); resolve("open"); };
          es.onerror = () => { es.close(); resolve("refused"); };
        });
        return tries;
      }, zumi.origin);
      assert.deepEqual(outcome, { list: "blocked", create: "blocked", events: "refused" });
    } finally {
      await other.close();
    }
    const listed = await apiCall(page, zumi, "GET", "/api/session?include=forks");
    assert.deepEqual(listed.json.data, []);
    // Straight to the server, the foreign origin gets 403.
    const direct = await page.request.fetch(zumi.origin + "/api/session", { headers: { Origin: `http://127.0.0.1:${port}` } });
    assert.equal(direct.status(), 403);
  } finally {
    foreign.close();
  }
});

pageCase("a tab without the token asks for it, and keeps it", async ({ page, zumi }) => {
  // No code in the address: the page explains how to get in and loads nothing.
  await page.goto(zumi.origin + "/");
  const dialog = page.locator("#access-dialog");
  await dialog.waitFor({ state: "visible" });
  assert.match(await dialog.textContent(), /Esta pestaña no tiene acceso a zumi/);
  assert.match(await dialog.textContent(), /~\/\.zumi\/server\.token/);
  assert.equal(await page.locator("#sessions li").count(), 0);
  // Escape does not dismiss it.
  await page.keyboard.press("Escape");
  assert.ok(await dialog.isVisible());

  await page.fill("#access-token", "0".repeat(64));
  await page.press("#access-token", "Enter");
  await page.locator("#access-error").waitFor({ state: "visible" });
  assert.equal(await page.locator("#access-error").textContent(), "Ese token no abre este servidor.");

  await page.fill("#access-token", zumi.token());
  await page.press("#access-token", "Enter");
  await page.waitForSelector("body[data-ready=true]");
  assert.ok(!(await dialog.isVisible()));
  await sendPrompt(page, "eco con el token pegado");
  await waitIdle(page);
  // A reload keeps the tab's token.
  await page.reload();
  await page.waitForSelector("body[data-ready=true]");
  assert.ok(!(await dialog.isVisible()));
  await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 1);
});

pageCase("a tab whose token the server replaced asks for the new one", async ({ page, zumi }) => {
  await open(page, zumi.link);
  const before = zumi.token();
  // Readable by others, the token may have leaked: the server replaces it.
  fs.chmodSync(path.join(zumi.home, ".zumi", "server.token"), 0o644);
  const deadline = Date.now() + 30000;
  while (zumi.token() === before) {
    assert.ok(Date.now() < deadline, "the token file was not replaced");
    await new Promise((r) => setTimeout(r, 50));
  }
  await sendPrompt(page, "eco sin acceso");
  await page.locator("#access-dialog").waitFor({ state: "visible" });
  assert.equal(await page.evaluate(() => sessionStorage.getItem("zumi.token")), null);
  await page.fill("#access-token", zumi.token());
  await page.press("#access-token", "Enter");
  await page.locator("#access-dialog").waitFor({ state: "hidden" });
  await sendPrompt(page, "eco otra vez dentro");
  await waitIdle(page);
  await page.waitForFunction(() => document.querySelector(".message.assistant .md")?.textContent.trim() === "otra vez dentro");
});

pageCase("the link works once", async ({ page, zumi }) => {
  await open(page, zumi.link);
  // Opened again (another tab, another browser profile): the spent code
  // gets nothing, and the page says so.
  const other = await browser.newPage();
  try {
    await other.goto(zumi.link);
    await other.locator("#access-dialog").waitFor({ state: "visible" });
    await other.locator("#access-error").waitFor({ state: "visible" });
    assert.equal(await other.locator("#access-error").textContent(), "Ese enlace ya se usó o caducó.");
    assert.equal(await other.evaluate(() => sessionStorage.getItem("zumi.token")), null);
    assert.equal(new URL(other.url()).searchParams.get("code"), null);
  } finally {
    await other.close();
  }
  // The first tab is not disturbed.
  await sendPrompt(page, "eco sigo dentro");
  await waitIdle(page);
});

pageCase("a page from another localhost port gets nothing usable", async ({ page, zumi }) => {
  const port = await freePort();
  const seen = [];
  const foreign = http.createServer((req, res) => {
    seen.push({ url: req.url, cookie: req.headers.cookie || "", authorization: req.headers.authorization || "" });
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>otra</title><p>otra página</p>");
  });
  await new Promise((r) => foreign.listen(port, "127.0.0.1", r));
  try {
    await open(page, zumi.link);
    // No cookie at all: cookies do not tell ports apart.
    assert.deepEqual(await browser.cookies(), []);
    const other = await browser.newPage();
    try {
      // The same host name, another port.
      await other.goto(`http://localhost:${port}/`);
      const found = await other.evaluate(async (api) => {
        const out = { cookie: document.cookie, stored: sessionStorage.length + localStorage.length };
        await fetch("/probe", { credentials: "include" });
        try {
          const r = await fetch(api + "/api/session", { credentials: "include" });
          out.api = r.status;
        } catch (e) {
          out.api = "blocked";
        }
        return out;
      }, zumi.origin);
      assert.deepEqual(found, { cookie: "", stored: 0, api: "blocked" });
    } finally {
      await other.close();
    }
    // The foreign server never received a credential.
    assert.ok(seen.some((r) => r.url === "/probe"));
    for (const r of seen) assert.deepEqual([r.cookie, r.authorization], ["", ""], r.url);
  } finally {
    foreign.close();
  }
});

pageCase("two servers on different ports keep their own tabs", async ({ page, zumi }) => {
  const second = await new ZumiServer(makeHome(model.url)).start();
  const other = await browser.newPage();
  try {
    assert.notEqual(second.token(), zumi.token());
    await open(page, zumi.link);
    await open(other, second.link);
    // Each tab goes on working after the other one got in.
    await sendPrompt(page, "eco en el primero");
    await waitIdle(page);
    await sendPrompt(other, "eco en el segundo");
    await waitIdle(other);
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    await page.click("#new-session");
    await sendPrompt(page, "eco otra más");
    await page.waitForFunction(() => document.querySelectorAll("#sessions li").length === 2);
    await waitIdle(page);
    // Neither server saw the other's sessions.
    assert.equal((await apiCall(page, zumi, "GET", "/api/session")).json.data.length, 2);
    assert.equal((await apiCall(other, second, "GET", "/api/session")).json.data.length, 1);
    assert.equal(await other.locator("#sessions li").count(), 1);
  } finally {
    await other.close();
    await second.stop();
  }
});

pageCase("a summary of the history shows as a line in the conversation", async ({ page, zumi }) => {
  await open(page, zumi.link);
  await sendPrompt(page, "eco uno dos");
  await waitIdle(page);
  await sendPrompt(page, "eco tres");
  await waitIdle(page);
  const list = await apiCall(page, zumi, "GET", "/api/session");
  const id = list.json.data[0].id;
  // Everything before the latest prompt: its question and its answer.
  const done = await apiCall(page, zumi, "POST", `/api/session/${id}/compact`);
  assert.equal(done.status, 200);
  assert.deepEqual(done.json, { status: "compacted", messages: 2 });
  const line = page.locator("#messages .system-line");
  await line.waitFor();
  assert.equal(await line.textContent(), "Historial resumido: 2 mensajes");
});
