// Update offers, the what's-new notice and the quit confirmation of the main
// window against the fake shell, and the About tab's update blocks on a page
// of their own.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { artifacts, openWindow, signedInMainAnswers, useBrowser } from "./harness.mjs";

useBrowser();

const here = path.dirname(fileURLToPath(import.meta.url));
const k_found = (body) => ({ ok: true, value: { version: "1.11.0", currentVersion: "1.10.18", date: "2026-10-20", body } });
const k_staged_path = "/home/ada/.cache/vesk/updates/vesk-1.11.0.pkg";
const k_meeting = { ok: true, value: { meeting: true, dictation: false } };

function answers(extra = {}) {
  return signedInMainAnswers({
    get_history: { ok: true, value: [] },
    "plugin:updater|check": k_found("Faster start-up\n- A quicker pill\n- Calmer sounds\n- Smaller downloads\n- Not shown"),
    ...extra,
  });
}

const calls = async (w, cmd) => (await w.posted()).filter((m) => m.cmd === cmd).map((m) => m.args);
const setAnswer = (w, cmd, answer) => w.page.evaluate(([c, a]) => (window.__fake.answers[c] = a), [cmd, answer]);
const logged = async (w, prefix) => (await w.logLines()).filter((l) => l.message.startsWith(prefix)).map((l) => [l.level, l.message]);
const banner = (w) => w.page.locator(".vesk-update-banner");
const k_info = 3;
const k_error = 5;

// Bounded for a machine many times slower than a quiet one.
async function waitFor(check, what) {
  const until = Date.now() + 60_000;
  while (Date.now() < until) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  if (!(await check())) assert.fail(`still waiting for ${what} after a minute`);
}

async function screenshot(w, name, locator = w.page) {
  fs.mkdirSync(artifacts, { recursive: true });
  await locator.screenshot({ path: path.join(artifacts, name) });
}

/** Screenshots in day and then in night, switched by the core's theme event. */
async function inBothThemes(w, name, locator) {
  await w.event("theme-changed", "day");
  await w.page.waitForFunction(() => document.documentElement.dataset.theme === "day");
  await screenshot(w, `${name}-day.png`, locator);
  await w.event("theme-changed", "night");
  await w.page.waitForFunction(() => document.documentElement.dataset.theme === "night");
  await screenshot(w, `${name}-night.png`, locator);
  await w.event("theme-changed", "day");
}

describe("update banner", () => {
  test("offers a found version with its notes, installs it and says where the package waits", async () => {
    const w = await openWindow({ label: "main", answers: answers(), hold: ["plugin:updater|download_and_install"] });
    await banner(w).getByText("is ready —", { exact: false }).waitFor();
    assert.equal(await banner(w).locator(".vesk-update-text").textContent(), "Vesk v1.11.0 is ready — Faster start-up");
    assert.equal(await banner(w).locator(".vesk-update-text .font-mono").textContent(), "v1.11.0");
    assert.deepEqual(await banner(w).getByRole("listitem").allTextContents(), ["A quicker pill", "Calmer sounds", "Smaller downloads"]);
    assert.deepEqual(await calls(w, "set_update_available"), [{ version: "1.11.0" }]);
    assert.deepEqual(await logged(w, "[update]"), [[k_info, "[update] v1.11.0 available"]]);
    await inBothThemes(w, "update-banner-available", w.page);

    await banner(w).getByRole("button", { name: "Full changelog" }).click();
    await waitFor(async () => (await calls(w, "open_url")).length === 1, "open_url");
    assert.deepEqual(await calls(w, "open_url"), [{ url: "https://vesk.app/changelog#v1.11.0" }]);

    await banner(w).getByRole("button", { name: "Install" }).click();
    await banner(w).getByText("Downloading", { exact: false }).waitFor();
    assert.equal(await banner(w).locator(".vesk-update-text").textContent(), "Downloading v1.11.0…");
    assert.equal(await banner(w).locator(".vesk-update-actions").textContent(), "installing");
    assert.equal(await banner(w).locator(".vesk-update-spinner").count(), 1);
    // The second look at the feed comes before the download.
    assert.equal((await calls(w, "plugin:updater|check")).length, 2);
    await inBothThemes(w, "update-banner-downloading", banner(w));

    await w.release("plugin:updater|download_and_install", { ok: true, value: { staged: k_staged_path } });
    await banner(w).getByText("package manager", { exact: false }).waitFor();
    assert.equal(
      await banner(w).locator(".vesk-update-text").textContent(),
      `Vesk v1.11.0 is downloaded. Install it with your package manager: ${k_staged_path}`,
    );
    assert.equal(await banner(w).getByRole("button").count(), 0, "no restart that would apply nothing");
    assert.equal((await calls(w, "plugin:process|restart")).length, 0);
    await inBothThemes(w, "update-banner-staged", banner(w));
    assert.deepEqual(await w.violations(), []);
  });

  test("a body without bullet lines is one line of notes; the tray's install-update installs", async () => {
    const w = await openWindow({
      label: "main",
      answers: answers({ "plugin:updater|check": k_found("Faster start-up\nand fewer surprises.") }),
      hold: ["plugin:updater|download_and_install"],
    });
    await banner(w).getByText("is ready to install.", { exact: false }).waitFor();
    assert.equal(await banner(w).locator(".vesk-update-text").textContent(), "Vesk v1.11.0 is ready to install.");
    assert.equal(await banner(w).locator(".vesk-update-notes-title").textContent(), "Faster start-up and fewer surprises.");
    assert.equal(await banner(w).getByRole("listitem").count(), 0);

    await w.event("install-update", null);
    await banner(w).getByText("Downloading", { exact: false }).waitFor();
    // The feed no longer offers it by the second look: the offer is back.
    await setAnswer(w, "plugin:updater|check", { ok: true, value: null });
    await w.release("plugin:updater|download_and_install", { ok: true, value: { staged: k_staged_path } });
    await banner(w).getByText("package manager", { exact: false }).waitFor();
  });

  const failures = [
    ["Signature: does not match the file", "[update] signature check failed: Signature: does not match the file"],
    ["http: Timeout was reached for url (https://x)", "[update] download failed: http: Timeout was reached for url (https://x)"],
  ];
  for (const [error, line] of failures) {
    test(`a failed install: ${error}`, async () => {
      const w = await openWindow({
        label: "main",
        answers: answers({ "plugin:updater|download_and_install": { ok: false, error } }),
      });
      await banner(w).getByRole("button", { name: "Install" }).click();
      const alert = w.page.getByRole("alert");
      await alert.getByText("Couldn't install Vesk", { exact: false }).waitFor();
      assert.equal(await alert.locator(".vesk-update-text").textContent(), "Couldn't install Vesk v1.11.0.");
      assert.deepEqual(await logged(w, "[update] ") .then((l) => l.filter(([level]) => level === k_error)), [[k_error, line]]);
      if (error.startsWith("Signature")) await inBothThemes(w, "update-banner-failed", banner(w));

      await setAnswer(w, "open_url", { ok: false, error: "no browser" });
      await alert.getByRole("button", { name: "Download from vesk.app/download" }).click();
      await waitFor(async () => (await logged(w, "[update] open download page failed")).length === 1, "the open failure");
      assert.deepEqual(await calls(w, "open_url"), [{ url: "https://vesk.app/download" }]);
      assert.deepEqual(await logged(w, "[update] open download page failed"), [[k_error, "[update] open download page failed: no browser"]]);

      await setAnswer(w, "plugin:updater|download_and_install", { ok: true, value: { staged: k_staged_path } });
      await alert.getByRole("button", { name: "Try again" }).click();
      await banner(w).getByText("package manager", { exact: false }).waitFor();
    });
  }

  test("a failed check is logged as possibly offline and offers nothing", async () => {
    const w = await openWindow({ label: "main", answers: answers({ "plugin:updater|check": { ok: false, error: "http: could not resolve host" } }) });
    await waitFor(async () => (await logged(w, "[update]")).length === 1, "the check's log line");
    assert.deepEqual(await logged(w, "[update]"), [[k_info, "[update] check failed (ok if offline): http: could not resolve host"]]);
    assert.equal(await banner(w).count(), 0);
  });

  test("a store install never asks the feed", async () => {
    const w = await openWindow({ label: "main", answers: answers({ store_install: { ok: true, value: true } }) });
    await waitFor(async () => (await calls(w, "store_install")).length === 1, "store_install");
    await w.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal((await calls(w, "plugin:updater|check")).length, 0);
    assert.equal(await banner(w).count(), 0);
  });
});

describe("quit confirmation", () => {
  const dialog = (w) => w.page.getByRole("alertdialog");

  test("a held quit asks while a meeting records; only ending the meeting quits", async () => {
    const w = await openWindow({ label: "main", answers: answers({ "plugin:updater|check": { ok: true, value: null } }) });
    await w.page.locator(".vesk-empty").waitFor();

    await w.event("quit-requested", null);
    await dialog(w).waitFor();
    assert.equal(
      await dialog(w).locator("h2").textContent(),
      "A meeting is recording. End it and quit?",
    );
    assert.equal(
      await dialog(w).locator("p").textContent(),
      "Vesk ends the meeting first and keeps everything recorded, so the notes still get written.",
    );
    assert.equal(await w.page.evaluate(() => document.activeElement?.textContent), "Keep recording");
    await inBothThemes(w, "quit-confirmation", w.page);

    await w.page.keyboard.press("Escape");
    await dialog(w).waitFor({ state: "detached" });
    await w.event("quit-requested", null);
    await dialog(w).getByRole("button", { name: "Keep recording" }).click();
    await dialog(w).waitFor({ state: "detached" });
    assert.equal((await calls(w, "quit_app")).length, 0);

    await w.event("quit-requested", null);
    await dialog(w).getByRole("button", { name: "End meeting and quit" }).click();
    await waitFor(async () => (await calls(w, "quit_app")).length === 1, "quit_app");
    assert.equal(await dialog(w).count(), 0);
  });

  test("installing while a meeting records stages the package without asking: nothing ends or restarts", async () => {
    const w = await openWindow({
      label: "main",
      answers: answers({ exit_busy: k_meeting, "plugin:updater|download_and_install": { ok: true, value: { staged: k_staged_path } } }),
    });
    await banner(w).getByRole("button", { name: "Install" }).click();
    await banner(w).getByText("package manager", { exact: false }).waitFor();
    assert.equal((await calls(w, "plugin:updater|download_and_install")).length, 1);
    assert.equal(await dialog(w).count(), 0, "a question about a restart that never comes");
    assert.equal((await calls(w, "exit_busy")).length, 0);
    assert.equal((await calls(w, "plugin:process|restart")).length, 0);
    assert.equal((await calls(w, "meeting_stop")).length, 0);
  });

  test("a shell that installs asks about the recording meeting before it relaunches, not before the download", async () => {
    const w = await openWindow({
      label: "main",
      answers: answers({ exit_busy: k_meeting, "plugin:updater|download_and_install": { ok: true, value: null } }),
    });
    await banner(w).getByRole("button", { name: "Install" }).click();
    await dialog(w).waitFor();
    assert.equal(await dialog(w).locator("h2").textContent(), "A meeting is recording. End it and restart to update?");
    assert.equal((await calls(w, "plugin:updater|download_and_install")).length, 1, "the download came first");
    await dialog(w).getByRole("button", { name: "Keep recording" }).click();
    await dialog(w).waitFor({ state: "detached" });
    await banner(w).getByText("Restart to apply.", { exact: false }).waitFor();
    assert.equal((await calls(w, "plugin:process|restart")).length, 0);
  });
});

describe("what's new", () => {
  test("an existing install hears once of this version's features; the notice expands and goes", async () => {
    const w = await openWindow({ label: "main", answers: answers({ "plugin:updater|check": { ok: true, value: null } }) });
    await w.page.locator(".vesk-empty").waitFor();
    await w.page.evaluate(() => localStorage.setItem("vesk.whatsNew", JSON.stringify({ version: null, at: 0, since: 0 })));
    await w.event("main-window-opened", null);
    const notice = w.page.getByRole("status").filter({ hasText: "Updated to" });
    await notice.waitFor();
    assert.equal(await notice.locator(".vesk-whats-new-title").textContent(), "Updated to v1.10.18 · What's new");
    assert.equal(await notice.getByRole("listitem").count(), 0);

    await notice.getByRole("button", { name: "What's new" }).click();
    assert.deepEqual(await notice.getByRole("listitem").allTextContents(), [
      "Search inside meeting notes and transcripts from the meetings tab",
      "The pill fades to a thin line while you are not dictating",
      "Translation now keeps names and numbers exactly as spoken",
    ]);
    await inBothThemes(w, "whats-new", w.page);
    await setAnswer(w, "open_url", { ok: false, error: "no browser" });
    await notice.getByRole("button", { name: "Full changelog" }).click();
    await waitFor(async () => (await logged(w, "[whats-new]")).length === 1, "the open failure");
    assert.deepEqual(await logged(w, "[whats-new]"), [[k_error, "[whats-new] open_url failed: no browser"]]);

    await notice.getByRole("button", { name: "Dismiss" }).click();
    await notice.waitFor({ state: "detached" });
    const stored = await w.page.evaluate(() => JSON.parse(localStorage.getItem("vesk.whatsNew")));
    assert.equal(stored.version, "1.10.18");
    await w.event("main-window-opened", null);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(await w.page.locator(".vesk-whats-new").count(), 0, "once only");
  });

  test("no notice while an update is offered", async () => {
    const w = await openWindow({ label: "main", answers: answers() });
    await banner(w).waitFor();
    await w.page.evaluate(() => localStorage.setItem("vesk.whatsNew", JSON.stringify({ version: null, at: 0, since: 0 })));
    await w.event("main-window-opened", null);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(await w.page.locator(".vesk-whats-new").count(), 0);
  });
});

describe("About tab", () => {
  const built = esbuild.build({
    entryPoints: [path.join(here, "fixtures", "about.jsx")],
    bundle: true,
    write: false,
    format: "esm",
    jsx: "automatic",
    jsxImportSource: "preact",
    logLevel: "warning",
  });
  const css = fs.readdirSync(path.join(here, "..", "..", "dist", "assets")).find((name) => /^index-.*\.css$/.test(name));

  async function openAbout(options, theme = "day") {
    const w = await openWindow({ label: "settings-about", ...options });
    const script = (await built).outputFiles[0].text;
    await w.page.route("**/about-fixture*", (route) =>
      route.fulfill({
        contentType: "text/html",
        body: `<!doctype html><html><head><link rel="stylesheet" href="/assets/${css}"></head><body><div id="root"></div><script type="module" src="/about-fixture.js"></script></body></html>`,
      }),
    );
    await w.page.route("**/about-fixture.js", (route) => route.fulfill({ contentType: "text/javascript", body: script }));
    await w.page.goto(new URL(`/about-fixture?theme=${theme}`, w.page.url()).href);
    return w;
  }

  test("checks, finds, installs and says where the package waits", async () => {
    const w = await openAbout({
      answers: answers({ "plugin:updater|download_and_install": { ok: true, value: { staged: k_staged_path } } }),
      hold: ["plugin:updater|check"],
    });
    await w.page.getByRole("button", { name: "What's new in v1.10.18" }).click();
    assert.equal(await w.page.locator(".vesk-version-notes-title").textContent(), "Meeting notes you can search, and a calmer pill");
    assert.equal(await w.page.locator(".vesk-version-notes").getByRole("listitem").count(), 3);

    await w.page.getByRole("button", { name: "Check for updates" }).click();
    await w.page.getByText("checking…").waitFor();
    await screenshot(w, "about-update-checking.png");
    await w.release("plugin:updater|check", k_found("Faster"));
    await w.page.getByText("v1.11.0 available").waitFor();
    await screenshot(w, "about-update-available.png");
    await w.page.getByRole("button", { name: "Update now" }).click();
    await w.page.getByText("downloading and installing…").waitFor();
    await w.release("plugin:updater|check", k_found("Faster"));
    await w.page.getByText("package manager", { exact: false }).waitFor();
    assert.equal(
      await w.page.locator(".vesk-update-section").textContent(),
      `v1.11.0 is downloaded. Install it with your package manager: ${k_staged_path}`,
    );
    await screenshot(w, "about-update-staged.png");
  });

  test("up to date for a moment, and a failure until dismissed", async () => {
    const w = await openAbout({ answers: answers({ "plugin:updater|check": { ok: true, value: null } }) }, "night");
    const section = w.page.locator(".vesk-update-section");
    await w.page.getByRole("button", { name: "Check for updates" }).click();
    await section.getByText("You're on the latest version").waitFor();
    await section.getByRole("button", { name: "Check for updates" }).waitFor({ timeout: 30_000 });

    await setAnswer(w, "plugin:updater|check", { ok: false, error: `http: ${"x".repeat(300)}` });
    await section.getByRole("button", { name: "Check for updates" }).click();
    const alert = section.getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.textContent(), `Update failed: ${`http: ${"x".repeat(300)}`.slice(0, 200)}`);
    await screenshot(w, "about-update-failed-night.png");
    await section.getByRole("button", { name: "dismiss" }).click();
    await section.getByRole("button", { name: "Check for updates" }).waitFor();
  });

  test("a store install only says where updates come from", async () => {
    const w = await openAbout({ answers: answers({ store_install: { ok: true, value: true } }) });
    await w.page.getByText("Updates come from the Microsoft Store.").waitFor();
    assert.equal(await w.page.getByRole("button", { name: "Check for updates" }).count(), 0);
    assert.equal((await calls(w, "plugin:updater|check")).length, 0);
  });
});
