// Boots the built pages in Debian's Chromium with a fake shell transport
// standing in for the native core. Needs dist/ (npm run test:browser builds it).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, signedInMainAnswers, useBrowser } from "./harness.mjs";

useBrowser();

const k_day_bg = "rgb(244, 239, 231)";
const k_night_bg = "rgb(14, 18, 24)";
const k_window_scripts = /\/assets\/(LangPill|TranslateMenu|TranslatePreview|RewritePrompt|MeetingWindow)-/;

describe("main window", () => {
  test("opens in the day theme and switches to the stored night theme once it is answered", async () => {
    const w = await openWindow({ label: "main", hold: ["get_theme"], answers: signedInMainAnswers() });
    await w.page.getByRole("banner").getByText("Vesk", { exact: true }).waitFor();
    assert.equal(await w.theme(), "day");
    assert.equal(await w.page.evaluate(() => document.documentElement.dataset.window), "surface");
    assert.equal(await w.background(), k_day_bg);

    await w.release("get_theme", { ok: true, value: "night" });
    await w.page.waitForFunction(() => document.documentElement.dataset.theme === "night");
    await w.page.waitForFunction((bg) => getComputedStyle(document.body).backgroundColor === bg, k_night_bg);

    const posted = await w.posted();
    const locale = await w.page.evaluate(() => navigator.language);
    assert.deepEqual(posted.find((m) => m.cmd === "error_reports").args, { locale });
    const booting = (await w.logLines()).find((l) => l.message.startsWith("Vesk UI booting"));
    const userAgent = await w.page.evaluate(() => navigator.userAgent);
    assert.equal(booting.message, `Vesk UI booting (label=main, user-agent: ${userAgent})`);
    assert.equal(booting.level, 3);
    assert.equal(posted.filter((m) => m.cmd === "webview_key").length, 0);
    // Only the main script's own files: no other window's screen is fetched.
    assert.deepEqual(w.requested().filter((p) => k_window_scripts.test(p)), []);
    assert.deepEqual(await w.violations(), []);

    fs.mkdirSync(artifacts, { recursive: true });
    await w.page.screenshot({ path: path.join(artifacts, "main-window-night.png") });
    await w.page.close();
  });

  test("follows theme-changed, ignores names that are no theme, and tracks the system under auto", async () => {
    const w = await openWindow({ label: "main", answers: { get_theme: { ok: true, value: "night" } } });
    await w.page.waitForFunction(() => document.documentElement.dataset.theme === "night");

    await w.event("theme-changed", "dark");
    await w.event("theme-changed", "");
    await w.event("theme-changed", "day");
    await w.page.waitForFunction(() => document.documentElement.dataset.theme === "day");
    await w.event("theme-changed", "dark");
    await w.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await w.theme(), "day");

    await w.event("theme-changed", "auto");
    await w.page.waitForFunction(() => document.documentElement.dataset.theme === "auto");
    assert.equal(await w.background(), k_day_bg);
    await w.page.emulateMedia({ colorScheme: "dark" });
    await w.page.waitForFunction((bg) => getComputedStyle(document.body).backgroundColor === bg, k_night_bg);
    await w.page.emulateMedia({ colorScheme: "light" });
    await w.page.waitForFunction((bg) => getComputedStyle(document.body).backgroundColor === bg, k_day_bg);
    await w.page.close();
  });

  test("loads its fonts and takes a screenshot", async () => {
    const w = await openWindow({ label: "main" });
    await w.page.getByText("Vesk", { exact: true }).waitFor();
    const loaded = await w.page.evaluate(async () => {
      const faces = await Promise.all([
        document.fonts.load('400 16px Inter', "Vesk"),
        document.fonts.load('italic 500 18px "Source Serif 4"', "Vesk"),
        document.fonts.load('400 12px "JetBrains Mono"', "Vesk"),
      ]);
      return faces.map((list) => list.map((face) => face.status));
    });
    assert.deepEqual(loaded, [["loaded"], ["loaded"], ["loaded"]]);
    assert.deepEqual(await w.violations(), []);
    fs.mkdirSync(artifacts, { recursive: true });
    await w.page.screenshot({ path: path.join(artifacts, "main-window.png") });
    await w.page.close();
  });

  test("a window label that is not listed shows the main window", async () => {
    const w = await openWindow({ label: "correction-toast", path: "/settings", answers: signedInMainAnswers() });
    await w.page.getByRole("banner").getByText("Vesk", { exact: true }).waitFor();
    assert.equal(await w.page.evaluate(() => document.documentElement.dataset.window), "surface");
    const lines = await w.logLines();
    assert.ok(lines.some((l) => l.message.startsWith("Vesk UI booting (label=correction-toast, user-agent: ")));
    await w.page.close();
  });
});

describe("small windows", () => {
  test("a panel is mounted afresh each time it is shown, and only for its own label", async () => {
    const w = await openWindow({ label: "rewrite-prompt" });
    await w.page.locator(".vesk-rewrite-prompt").waitFor({ state: "attached" });
    assert.equal(await w.page.evaluate(() => document.documentElement.dataset.window), undefined);
    assert.equal(await w.background(), "rgba(0, 0, 0, 0)");
    assert.equal(await w.page.evaluate(() => getComputedStyle(document.body).overflow), "hidden");
    assert.deepEqual(
      w.requested().filter((p) => k_window_scripts.test(p)).map((p) => p.replace(/-[^-]+$/, "")),
      ["/assets/RewritePrompt"],
    );

    const mark = () => w.page.evaluate(() => (document.querySelector(".vesk-rewrite-prompt").dataset.seen = "1"));
    const isMarked = () => w.page.evaluate(() => document.querySelector(".vesk-rewrite-prompt").dataset.seen === "1");
    await mark();
    await w.event("panel-shown", "translate-menu");
    await w.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await isMarked(), true);

    await w.event("panel-shown", "rewrite-prompt");
    await w.page.waitForFunction(() => document.querySelector(".vesk-rewrite-prompt")?.dataset.seen !== "1");
    await mark();
    await w.event("panel-shown", "rewrite-prompt");
    await w.page.waitForFunction(() => document.querySelector(".vesk-rewrite-prompt")?.dataset.seen !== "1");
    assert.equal(await w.page.locator(".vesk-rewrite-prompt").count(), 1);
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });

  test("the recording pill's document loads its own script and style sheet, not the main window's, and logs its boot", async () => {
    const w = await openWindow({ label: "recording-overlay", path: "/pill.html" });
    await w.page.locator(".vesk-recording-pill").waitFor({ state: "attached" });
    assert.equal(await w.page.evaluate(() => getComputedStyle(document.body).cursor), "pointer");
    assert.equal(await w.background(), "rgba(0, 0, 0, 0)");
    const scripts = w.requested().filter((p) => /^\/assets\/[^/]+\.(js|css)$/.test(p));
    assert.ok(scripts.some((p) => /^\/assets\/pill-[^/]+\.js$/.test(p)), scripts.join(" "));
    assert.ok(scripts.some((p) => /^\/assets\/pill-[^/]+\.css$/.test(p)), scripts.join(" "));
    assert.deepEqual(scripts.filter((p) => /^\/assets\/index-/.test(p) || k_window_scripts.test(p)), []);
    // The pill's faces still come from its own sheet.
    const loaded = await w.page.evaluate(async () =>
      (await document.fonts.load('italic 500 18px "Source Serif 4"', "Vesk")).map((face) => face.status),
    );
    assert.deepEqual(loaded, ["loaded"]);
    const lines = await w.logLines();
    assert.ok(lines.some((l) => l.message === "[overlay] booting in window label=recording-overlay" && l.level === 3));
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });
});

describe("failures and the core log", () => {
  test("uncaught errors and rejections are logged once, and a refused log call does not loop", async () => {
    const w = await openWindow({ label: "main", answers: { "plugin:log|log": { ok: false, error: "refused" } } });
    await w.page.getByText("Vesk", { exact: true }).waitFor();
    await w.page.evaluate(() => {
      setTimeout(() => {
        throw new Error("boom");
      }, 0);
      void Promise.reject("offline");
    });
    await w.page.waitForFunction(
      () => window.__fake.posted.filter((m) => m.args?.message?.startsWith?.("unhandled")).length >= 2,
    );
    await w.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    const unhandled = (await w.logLines()).filter((l) => l.message.startsWith("unhandled"));
    assert.equal(unhandled.length, 2);
    const error = unhandled.find((l) => l.message.startsWith("unhandled error: boom ("));
    assert.ok(error, JSON.stringify(unhandled));
    assert.equal(error.level, 5);
    // The position of the throw, then the stack line that names it.
    assert.match(error.message, /^unhandled error: boom \(\S*:\d+:\d+\) .*:\d+:\d+\)?$/);
    assert.ok(unhandled.some((l) => l.message === "unhandled promise rejection: offline"));
    await w.page.close();
  });

  test("core log records reach the console without escape sequences; an unknown level is an error", async () => {
    const w = await openWindow({ label: "main" });
    await w.page.getByText("Vesk", { exact: true }).waitFor();
    await w.event("log://log", { level: 4, message: "\u001b[33m[audio] device lost\u001b[0m" });
    await w.event("log://log", { level: 1, message: "tick" });
    await w.event("log://log", { level: 9, message: "odd" });
    await w.page.waitForFunction(() =>
      window.__fake.posted.some((m) => m.args?.message?.includes?.("unknown level 9")),
    );
    assert.ok(w.consoleMessages.some((m) => m.type === "warning" && m.text === "[audio] device lost"));
    assert.ok(w.consoleMessages.some((m) => m.type === "log" && m.text === "tick"));
    assert.ok(!w.consoleMessages.some((m) => m.text.includes("odd")));
    await w.page.close();
  });
});

describe("modifier keys", () => {
  test("on Windows modifier keys are forwarded once per press and release; other keys are not", async () => {
    const w = await openWindow({ label: "main", platform: "windows" });
    await w.page.getByText("Vesk", { exact: true }).waitFor();
    await w.page.keyboard.down("Shift");
    await w.page.keyboard.down("Shift");
    await w.page.keyboard.down("Shift");
    await w.page.keyboard.up("Shift");
    await w.page.keyboard.press("a");
    await w.page.keyboard.press("AltRight");
    await w.page.keyboard.press("Escape");
    // Escape's release is the last key forwarded, whenever the page gets to it.
    await w.page.waitForFunction(() =>
      window.__fake.posted.some((m) => m.cmd === "webview_key" && m.args.code === "Escape" && !m.args.pressed),
    );
    const keys = (await w.posted()).filter((m) => m.cmd === "webview_key").map((m) => m.args);
    assert.deepEqual(keys, [
      { code: "ShiftLeft", pressed: true },
      { code: "ShiftLeft", pressed: false },
      { code: "AltRight", pressed: true },
      { code: "AltRight", pressed: false },
      { code: "Escape", pressed: true },
      { code: "Escape", pressed: false },
    ]);
    await w.page.close();
  });
});
