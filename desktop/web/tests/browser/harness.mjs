// The browser tests' common ground: dist/ served the way the shell serves its
// embedded assets, Debian's Chromium driven by playwright-core, and a fake
// shell transport standing in for the native core.
//
//   import { useBrowser, openWindow, artifacts } from "./harness.mjs";
//   useBrowser();                       // once per test file, at the top level
//   const w = await openWindow({ label: "main", answers: { get_history: { ok: true, value: [] } } });

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, "..", "..");
// VESK_WEB_DIST points at another build (node build.mjs --outdir DIR).
const dist = path.resolve(process.env.VESK_WEB_DIST ?? path.join(web, "dist"));
export const artifacts = path.resolve(process.env.VESK_WEB_ARTIFACTS ?? path.join(web, "test-artifacts"));
const k_chromium = "/usr/bin/chromium";

const k_content_types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".txt": "text/plain; charset=utf-8",
};

// Serves dist/ the way the shell serves its embedded assets: a path without a
// file answers the document shell.
function startServer() {
  const requested = [];
  const server = http.createServer((request, response) => {
    const urlPath = decodeURIComponent(new URL(request.url, "http://x").pathname);
    requested.push(urlPath);
    let file = path.join(dist, path.normalize(urlPath));
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(dist, "index.html");
    }
    response.writeHead(200, { "content-type": k_content_types[path.extname(file)] ?? "application/octet-stream" });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, requested, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

// Runs in the page before its scripts, as the shell's injected script does: it
// buffers core messages until the page calls ready(). Commands listed in `hold`
// wait for the test to answer them; `answers` gives fixed answers; everything
// else answers null. With `echoEmits` an event the page emits comes back to it,
// as the core sends an event to every window, the sender's included.
function installFakeShell({ label, platform, accelerated, hold, answers, echoEmits }) {
  const fake = { posted: [], held: [], violations: [], ready: false };
  const buffered = [];
  const deliver = (message) => {
    const text = JSON.stringify(message);
    setTimeout(() => (fake.ready ? window.__VESK_RECEIVE__(text) : buffered.push(text)), 0);
  };
  fake.send = deliver;
  fake.release = (cmd, answer) => {
    const index = fake.held.findIndex((m) => m.cmd === cmd);
    if (index < 0) throw new Error(`no held call of ${cmd}`);
    const [message] = fake.held.splice(index, 1);
    deliver({ type: "answer", id: message.id, ...answer });
  };
  fake.answers = answers;
  window.__VESK_TRANSPORT__ = {
    label,
    platform,
    ...(accelerated === undefined ? {} : { accelerated }),
    post(text) {
      const message = JSON.parse(text);
      fake.posted.push(message);
      if (hold.includes(message.cmd)) fake.held.push(message);
      else deliver({ type: "answer", id: message.id, ...(fake.answers[message.cmd] ?? { ok: true, value: null }) });
      if (echoEmits && message.cmd === "plugin:event|emit") {
        deliver({ type: "event", event: message.args.event, payload: message.args.payload });
      }
    },
    ready() {
      fake.ready = true;
      for (const text of buffered.splice(0)) window.__VESK_RECEIVE__(text);
    },
  };
  document.addEventListener("securitypolicyviolation", (event) => fake.violations.push(event.violatedDirective));
  window.__fake = fake;
}

let browser;
let server;

/** Starts the server and the browser before this file's tests and ends them after. */
export function useBrowser() {
  before(async () => {
    assert.ok(fs.existsSync(path.join(dist, "index.html")), "dist/ is missing: run npm run build first");
    assert.ok(fs.existsSync(k_chromium), `${k_chromium} is missing: install Debian's chromium package`);
    server = await startServer();
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vesk-chromium-"));
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: k_chromium,
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
      viewport: { width: 800, height: 600 },
      colorScheme: "light",
    });
    browser.profile = profile;
  });

  after(async () => {
    await browser?.close();
    if (browser?.profile) fs.rmSync(browser.profile, { recursive: true, force: true });
    server?.server.close();
  });
}

// `clock` installs the browser's fake clock at that time before the page loads,
// running; playwright's clock belongs to the whole browser, so a page opened
// after one that paused it would start paused.
// `accelerated: false` is a transport on a screen without a graphics processor.
export async function openWindow({ label, platform = "linux", accelerated, hold = [], answers = {}, echoEmits = false, path: urlPath = "/", clock }) {
  const page = await browser.newPage();
  // Every wait for the page is bounded for a machine many times slower
  // than a quiet one.
  page.setDefaultTimeout(60_000);
  if (clock !== undefined) {
    await page.clock.install({ time: clock });
    await page.clock.resume();
  }
  const consoleMessages = [];
  page.on("console", (message) => consoleMessages.push({ type: message.type(), text: message.text() }));
  await page.addInitScript(installFakeShell, { label, platform, accelerated, hold, answers, echoEmits });
  const firstRequest = server.requested.length;
  await page.goto(server.origin + urlPath);
  return {
    page,
    consoleMessages,
    requested: () => server.requested.slice(firstRequest),
    posted: () => page.evaluate(() => window.__fake.posted),
    logLines: async () =>
      (await page.evaluate(() => window.__fake.posted)).filter((m) => m.cmd === "plugin:log|log").map((m) => m.args),
    send: (message) => page.evaluate((m) => window.__fake.send(m), message),
    event: (event, payload) => page.evaluate((m) => window.__fake.send(m), { type: "event", event, payload }),
    release: (cmd, answer) => page.evaluate(([c, a]) => window.__fake.release(c, a), [cmd, answer]),
    // Every answer and event sent before has reached the page, with what it set off short of
    // timers and frames: each delivery is a 0 ms timer, and timers of one delay run in order.
    delivered: () => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0))),
    theme: () => page.evaluate(() => document.documentElement.dataset.theme),
    background: () => page.evaluate(() => getComputedStyle(document.body).backgroundColor),
    violations: () => page.evaluate(() => window.__fake.violations),
  };
}

/** The answers of a main window whose user is signed in, onboarded and allowed everything. */
export function signedInMainAnswers(extra = {}) {
  return {
    auth_state: { ok: true, value: { signed_in: true, email: "ada@example.com", name: "Ada", plan: "pro", words_left: null } },
    get_onboarding_completed: { ok: true, value: true },
    check_accessibility: { ok: true, value: true },
    check_microphone_permission: { ok: true, value: "granted" },
    get_hotkey: { ok: true, value: "RightControl" },
    ...extra,
  };
}
