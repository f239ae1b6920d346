// Shared by the browser tests and benchmarks: a scripted model server, a
// `zumi serve` over a private home folder whose catalog points the default
// provider at it, and Debian's chromium driven by playwright-core.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const env = (name, fallback) => {
  const value = process.env[name] || fallback;
  if (!value) throw new Error(`${name} is not set (the tests are run through ctest)`);
  return value;
};

const playwright = require(path.join(env("ZUMI_NODE_MODULES"), "playwright-core"));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves with the first line of `child`'s output that `match` accepts.
function waitForLine(child, match, what, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    let buffer = "";
    const timer = setTimeout(() => reject(new Error(`${what}: no line in time; output so far:\n${buffer}`)), timeoutMs);
    const onData = (chunk) => {
      buffer += chunk.toString();
      for (const line of buffer.split("\n")) {
        const found = match(line);
        if (found) {
          clearTimeout(timer);
          child.stdout.off("data", onData);
          resolve(found);
          return;
        }
      }
    };
    child.stdout.on("data", onData);
    child.once("exit", (code) => reject(new Error(`${what} ended (status ${code}); output:\n${buffer}`)));
  });
}

class ModelServer {
  async start() {
    this.child = spawn(env("ZUMI_MODEL_SERVER"), [], { stdio: ["pipe", "pipe", "inherit"] });
    this.url = await waitForLine(this.child, (l) => (l.startsWith("http://") ? l.trim() : null), "scripted model server");
    return this;
  }
  stop() {
    if (this.child) this.child.kill("SIGKILL");
  }
}

// A home folder for zumi with the catalog cache that points "opencode" (the
// default model's provider) and a second provider needing a key at the
// model server.
function makeHome(modelUrl) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "zumi-browser-"));
  const api = modelUrl + "/v1";
  const catalog = {
    opencode: {
      id: "opencode", name: "OpenCode", api, env: [],
      models: { "deepseek-v4-flash-free": { id: "deepseek-v4-flash-free", name: "DeepSeek V4 Flash", tool_call: true, limit: { context: 200000, output: 8192 } } },
    },
    openai: {
      id: "openai", name: "OpenAI", api, env: ["OPENAI_API_KEY"],
      models: { "gpt-x": { id: "gpt-x", name: "GPT X", tool_call: true, limit: { context: 100000, output: 4096 } } },
    },
  };
  fs.mkdirSync(path.join(home, ".zumi", "cache"), { recursive: true });
  fs.writeFileSync(path.join(home, ".zumi", "cache", "catalog.json"), JSON.stringify(catalog));
  // The server opens the page with the platform's opener: a stand-in that
  // does nothing.
  const bin = path.join(home, "bin");
  fs.mkdirSync(bin);
  for (const name of ["xdg-open", "open"]) {
    fs.writeFileSync(path.join(bin, name), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  }
  fs.mkdirSync(path.join(home, "work"));
  return home;
}

class ZumiServer {
  constructor(home, port) {
    this.home = home;
    this.port = port;
  }
  async start() {
    this.port = this.port || (await freePort());
    this.child = spawn(env("ZUMI_BINARY"), ["serve", "--port", String(this.port)], {
      cwd: path.join(this.home, "work"),
      env: { ...process.env, HOME: this.home, PATH: `${path.join(this.home, "bin")}:${process.env.PATH}` },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.stderr = "";
    this.child.stderr.on("data", (d) => (this.stderr += d.toString()));
    // The address zumi opens: its one-time code lets one tab in, once.
    this.link = await waitForLine(this.child, (l) => {
      const m = /Abriendo: (\S+)/.exec(l);
      return m ? m[1] : null;
    }, "zumi serve");
    this.origin = `http://localhost:${this.port}`;
    return this;
  }
  // The access token, read from the server's file as a script of the user
  // would.
  token() {
    return fs.readFileSync(path.join(this.home, ".zumi", "server.token"), "utf8").trim();
  }
  // The printed address under another loopback name.
  linkAt(host) {
    return this.link.replace(/^http:\/\/localhost:/, `http://${host}:`);
  }
  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((r) => this.child.once("exit", r));
    this.child.kill("SIGTERM");
    await exited;
  }
}

// Lets `page` into `zumi` as a tab that already holds the token: the token
// of the server's file is put in the tab's sessionStorage before the page's
// scripts run, on the server's own origin only.
async function holdToken(page, zumi) {
  await page.addInitScript(
    ([origin, token]) => {
      if (location.origin === origin) sessionStorage.setItem("zumi.token", token);
    },
    [zumi.origin, zumi.token()],
  );
}

async function launchBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "zumi-chromium-"));
  const args = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ];
  // A persistent context is how playwright hands chromium a fresh
  // --user-data-dir of our own; each test still gets pages of its own.
  const context = await playwright.chromium.launchPersistentContext(userDataDir, {
    executablePath: env("ZUMI_CHROMIUM", "/usr/bin/chromium"),
    headless: true,
    args,
    viewport: { width: 1280, height: 800 },
    locale: "es-ES",
  });
  context._zumiDataDir = userDataDir;
  return context;
}

async function closeBrowser(context) {
  if (!context) return;
  await context.close();
  fs.rmSync(context._zumiDataDir, { recursive: true, force: true });
}

function screenshotDir() {
  const dir = env("ZUMI_SCREENSHOTS");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

module.exports = { ModelServer, ZumiServer, makeHome, freePort, holdToken, launchBrowser, closeBrowser, screenshotDir, playwright };
