// Steps that the page's browser tests share: a case with its own server and
// page, and what a user does on the page.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { test } = require("node:test");
const { ZumiServer, makeHome, screenshotDir } = require("./harness.js");

// Defines a test that runs `body({ page, zumi, t, problems })` with a fresh
// server (on `context().model`'s scripted model) and a new page of
// `context().browser`; keeps a screenshot, named with `prefix`, when it
// fails. Script errors on the page fail the case. With `clearCookies` the
// browser's cookies are cleared first.
function definePageCase(context, { prefix = "", clearCookies = false } = {}) {
  return function pageCase(name, body) {
    test(name, async (t) => {
      const { model, browser } = context();
      const zumi = await new ZumiServer(makeHome(model.url)).start();
      if (clearCookies) await browser.clearCookies();
      const page = await browser.newPage();
      const problems = [];
      page.on("pageerror", (e) => problems.push("page error: " + e.message));
      page.on("console", (m) => {
        if (m.type() === "error" && !/Failed to load resource|ERR_CONNECTION_REFUSED|net::ERR/.test(m.text())) {
          problems.push("console error: " + m.text());
        }
      });
      try {
        await body({ page, zumi, t, problems });
        assert.deepEqual(problems, []);
      } catch (e) {
        const file = path.join(screenshotDir(), prefix + name.replace(/[^a-z0-9]+/gi, "_") + ".png");
        await page.screenshot({ path: file, fullPage: true }).catch(() => {});
        e.message += `\n(screenshot: ${file})\nzumi stderr:\n${zumi.stderr}`;
        throw e;
      } finally {
        await page.close();
        await zumi.stop();
      }
    });
  };
}

async function open(page, url) {
  await page.goto(url);
  await page.waitForSelector("body[data-ready=true]");
}

async function sendPrompt(page, text) {
  await page.fill("#prompt", text);
  await page.press("#prompt", "Enter");
}

// Allows the waiting call of the open session once, by clicking its card.
async function allowOnce(page) {
  const card = page.locator(".approval-card");
  await card.waitFor();
  await card.getByRole("button", { name: "Permitir una vez" }).click();
}

// Waits until the open session's run has ended and its stored history is shown.
async function waitIdle(page) {
  await page.waitForFunction(() => {
    const last = document.querySelector("#messages > .message:last-child");
    return (
      last &&
      last.matches(".assistant[data-id]") &&
      !document.querySelector(".message.live") &&
      document.querySelector("#stop").hidden
    );
  });
}

// Calls the API from outside the page, as a script of the user does: with
// the token of the server's file.
async function apiCall(page, zumi, method, apiPath, body) {
  const headers = { Authorization: "Bearer " + zumi.token() };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const resp = await page.request.fetch(zumi.origin + apiPath, {
    method,
    data: body === undefined ? undefined : JSON.stringify(body),
    headers,
  });
  return { status: resp.status(), json: resp.status() === 200 ? await resp.json() : null };
}

module.exports = { definePageCase, open, sendPrompt, allowOnce, waitIdle, apiCall };
