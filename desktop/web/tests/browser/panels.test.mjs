// The language pill and the three pop-up panels, booted in Chromium against the
// fake shell. Needs dist/ (npm run test:browser builds it).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, useBrowser } from "./harness.mjs";

useBrowser();

const ok = (value) => ({ ok: true, value });
const refused = (error) => ({ ok: false, error });
const pause = (w, ms = 50) => w.page.evaluate((t) => new Promise((resolve) => setTimeout(resolve, t)), ms);
const calls = async (w, cmd) => (await w.posted()).filter((m) => m.cmd === cmd);
const waitForCall = (w, cmd, count = 1) =>
  w.page.waitForFunction(([c, n]) => window.__fake.posted.filter((m) => m.cmd === c).length >= n, [cmd, count]);
const setAnswer = (w, cmd, answer) => w.page.evaluate(([c, a]) => (window.__fake.answers[c] = a), [cmd, answer]);

async function screenshot(w, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await w.page.screenshot({ path: path.join(artifacts, name) });
}

describe("language pill", () => {
  test("shows the pair, follows the core's events and opens the menu on a click", async () => {
    const w = await openWindow({
      label: "lang-pill",
      answers: { get_translate_mode: ok(["en", "de"]), get_language: ok("hi+en") },
    });
    const pill = w.page.locator(".vesk-lang-pill");
    await pill.waitFor();
    assert.equal((await pill.innerText()).replace(/\s+/g, " ").trim(), "EN → DE");
    assert.equal(await pill.getAttribute("data-active"), "true");
    assert.equal(await w.page.locator(".vesk-lang-pill-arrow").evaluate((e) => getComputedStyle(e).color), "rgb(183, 82, 47)");
    assert.equal(await pill.evaluate((e) => getComputedStyle(e).height), "22px");
    await w.page.setViewportSize({ width: 120, height: 40 });
    await screenshot(w, "panel-lang-pill.png");

    // A language change while the pair is active leaves the pair.
    await w.event("language-changed", "fr");
    await waitForCall(w, "get_translate_mode", 2);
    await pause(w);
    assert.equal((await pill.innerText()).replace(/\s+/g, " ").trim(), "EN → DE");

    // Translation off: the dictation language shows instead.
    await w.event("translate-mode-changed", "null");
    await w.page.locator(".vesk-lang-pill", { hasText: "HI+EN" }).waitFor();
    assert.equal(await w.page.locator(".vesk-lang-pill").getAttribute("data-active"), null);

    await w.event("translate-mode-changed", '["de","en"]');
    await w.page.locator(".vesk-lang-pill", { hasText: "DE" }).and(w.page.locator("[data-active]")).waitFor();

    // An unreadable payload clears the pill.
    await w.event("translate-mode-changed", "{broken");
    await w.page.locator(".vesk-lang-pill").waitFor({ state: "detached" });

    await w.page.mouse.click(60, 20);
    await waitForCall(w, "show_translate_menu");
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });

  test("with auto-detect and no pair it renders nothing", async () => {
    const w = await openWindow({
      label: "lang-pill",
      answers: { get_translate_mode: ok(null), get_language: ok("auto") },
    });
    await waitForCall(w, "get_language");
    await pause(w);
    assert.equal(await w.page.locator("#root").evaluate((root) => root.childElementCount), 0);

    // A language change without a pair shows the new language.
    await w.event("language-changed", "de");
    await w.page.locator(".vesk-lang-pill", { hasText: "DE" }).waitFor();
    await w.page.close();
  });
});

describe("translation menu", () => {
  test("marks the active pair, sets a picked pair and closes", async () => {
    const w = await openWindow({ label: "translate-menu", answers: { get_translate_mode: ok(["de", "en"]) } });
    const active = w.page.locator('.vesk-menu-item[aria-pressed="true"]');
    await active.waitFor();
    assert.equal((await active.innerText()).replace(/\s+/g, " ").trim(), "DE → EN ✓");
    assert.equal(await w.page.locator(".vesk-menu-item").count(), 4);
    assert.equal(await w.page.getByText("Translate", { exact: true }).count(), 1);
    await w.page.setViewportSize({ width: 220, height: 210 });
    await screenshot(w, "panel-translate-menu.png");

    await w.page.getByRole("button", { name: "EN → DE" }).click();
    await waitForCall(w, "close_translate_menu");
    const posted = await w.posted();
    const set = posted.findIndex((m) => m.cmd === "set_translate_mode");
    assert.deepEqual(posted[set].args, { from: "English", to: "German" });
    assert.ok(posted.findIndex((m) => m.cmd === "close_translate_menu") > set);
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });

  test("Off sends two empty names and closes even when the core refuses; the refusal is logged", async () => {
    const w = await openWindow({
      label: "translate-menu",
      answers: { set_translate_mode: refused("config locked"), get_translate_mode: ok(null) },
    });
    await w.page.locator('.vesk-menu-item[aria-pressed="true"]', { hasText: "Off" }).waitFor();
    await w.page.getByRole("button", { name: "Off" }).click();
    await waitForCall(w, "close_translate_menu");
    assert.deepEqual((await calls(w, "set_translate_mode")).map((m) => m.args), [{ from: "", to: "" }]);
    await w.page.waitForFunction(() =>
      window.__fake.posted.some((m) => m.args?.message === "unhandled promise rejection: config locked"),
    );
    await w.page.close();
  });

  test("Escape and losing the focus close it; a failed read marks no row; each showing reads again", async () => {
    const w = await openWindow({ label: "translate-menu", answers: { get_translate_mode: refused("not found") } });
    await w.page.locator(".vesk-menu-item").first().waitFor();
    await waitForCall(w, "get_translate_mode");
    await pause(w);
    assert.equal(await w.page.locator('.vesk-menu-item[aria-pressed="true"]').count(), 0);

    await w.page.keyboard.press("Escape");
    await waitForCall(w, "close_translate_menu", 1);
    await w.page.evaluate(() => window.dispatchEvent(new FocusEvent("blur")));
    await waitForCall(w, "close_translate_menu", 2);

    await setAnswer(w, "get_translate_mode", ok(["hi", "en"]));
    await w.event("panel-shown", "translate-menu");
    await w.page.locator('.vesk-menu-item[aria-pressed="true"]', { hasText: "HI → EN" }).waitFor();
    // The old instance's listeners went with it: one Escape, one close.
    await w.page.keyboard.press("Escape");
    await waitForCall(w, "close_translate_menu", 3);
    await pause(w);
    assert.equal((await calls(w, "close_translate_menu")).length, 3);
    await w.page.close();
  });
});

describe("translation preview", () => {
  test("shows the source and the translation, copies it and closes on Escape once", async () => {
    const w = await openWindow({
      label: "translate-preview",
      answers: { get_translate_preview: ok(["Wie geht es dir heute?", "How are you today?"]), get_theme: ok("night") },
    });
    await w.page.getByText("How are you today?").waitFor();
    await w.page.getByText("Wie geht es dir heute?").waitFor();
    await w.page.waitForFunction(() => document.documentElement.dataset.theme === "night");
    // The card keeps the day look in a night window.
    const card = w.page.locator(".vesk-translate-preview");
    assert.equal(await card.getAttribute("data-theme"), "day");
    assert.equal(await card.evaluate((e) => getComputedStyle(e).color), "rgb(27, 25, 22)");
    await w.page.setViewportSize({ width: 360, height: 240 });
    await screenshot(w, "panel-translate-preview.png");

    await w.page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = async (text) => void window.__copied.push(text);
    });
    await w.page.getByRole("button", { name: "Copy" }).click();
    await w.page.getByRole("button", { name: "Copied ✓" }).waitFor();
    assert.deepEqual(await w.page.evaluate(() => window.__copied), ["How are you today?"]);
    await w.page.getByRole("button", { name: "Copy", exact: true }).waitFor({ timeout: 30_000 });

    // A refused clipboard changes nothing.
    await w.page.evaluate(() => (navigator.clipboard.writeText = async () => Promise.reject(new Error("denied"))));
    await w.page.getByRole("button", { name: "Copy" }).click();
    await pause(w, 100);
    assert.equal(await w.page.getByRole("button", { name: "Copied ✓" }).count(), 0);

    await w.page.keyboard.press("Escape");
    await waitForCall(w, "close_translate_preview");
    await pause(w);
    assert.equal((await calls(w, "close_translate_preview")).length, 1);

    const close = w.page.getByRole("button", { name: "Close" });
    assert.equal(await close.getAttribute("title"), "Close (Esc)");
    await close.click();
    await waitForCall(w, "close_translate_preview", 2);
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });

  test("without a preview it says so and cannot copy", async () => {
    const w = await openWindow({ label: "translate-preview", answers: { get_translate_preview: ok(null) } });
    await w.page.getByText("No translation returned.").waitFor();
    assert.equal(await w.page.getByRole("button", { name: "Copy" }).isDisabled(), true);
    await w.page.close();
  });
});

describe("rewrite prompt", () => {
  const selection = "Could you please take a look at the draft before Friday";
  const base = {
    get_rewrite_text: ok(selection),
    get_combo_hotkeys: ok({ prompt: { keycode: 35, ctrl: true, cmd: false, shift: true, alt: false } }),
    get_translate_mode: ok(["en", "de"]),
  };

  test("shows the selection and the actions; typing goes to the field; a digit runs its action", async () => {
    const w = await openWindow({ label: "rewrite-prompt", answers: base, hold: ["rewrite_text"] });
    await w.page.getByText("Selected · 11 words").waitFor();
    await w.page.getByText(`"${selection}"`).waitFor();
    await w.page.getByRole("button", { name: "Translate to DE" }).waitFor();
    assert.equal(await w.page.locator(".vesk-rewrite-card").evaluate((e) => e === document.activeElement), true);
    const lines = await w.logLines();
    assert.ok(lines.some((l) => l.message === `[rewrite-prompt] got ${selection.length} chars from state` && l.level === 3));
    await w.page.setViewportSize({ width: 420, height: 400 });
    await screenshot(w, "panel-rewrite-prompt.png");

    const field = w.page.getByPlaceholder("tighten this and make it sound less anxious");
    await w.page.keyboard.press("x");
    assert.equal(await field.inputValue(), "x");
    assert.equal(await field.evaluate((e) => e === document.activeElement), true);
    await w.page.getByRole("button", { name: "Apply ↵" }).waitFor();
    await field.fill("");
    await w.page.locator(".vesk-rewrite-card").focus();

    await w.page.keyboard.press("3");
    await waitForCall(w, "rewrite_text");
    assert.deepEqual((await calls(w, "rewrite_text"))[0].args, { text: selection, instruction: "bullets", screenContext: "" });
    await w.page.locator(".vesk-panel-header", { hasText: "Rewriting…" }).waitFor();
    assert.equal(await w.page.locator(".vesk-rewrite-action[data-running]").innerText(), "3\nBullet points");
    assert.equal(await w.page.getByRole("button", { name: "Make formal" }).isDisabled(), true);
    assert.equal(await field.isDisabled(), true);
    await screenshot(w, "panel-rewrite-prompt-running.png");
    // Keys other than Escape do nothing while it runs.
    await w.page.keyboard.press("1");
    await pause(w);
    assert.equal((await calls(w, "rewrite_text")).length, 1);

    await w.release("rewrite_text", refused("http_500"));
    await w.page.getByText("Selected · 11 words").waitFor();
    assert.equal(await w.page.locator(".vesk-rewrite-action[data-running]").count(), 0);
    await w.page.waitForFunction(() =>
      window.__fake.posted.some((m) => m.args?.message === "[rewrite-prompt] error: http_500"),
    );

    await field.fill("  make it friendlier  ");
    await field.press("Enter");
    await waitForCall(w, "rewrite_text", 2);
    assert.deepEqual((await calls(w, "rewrite_text"))[1].args, {
      text: selection,
      instruction: "make it friendlier",
      screenContext: "",
    });
    // Escape works even while a rewrite runs.
    await w.page.keyboard.press("Escape");
    await waitForCall(w, "close_rewrite_prompt");
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });

  test("Use context sends the screen context captured with the prompt", async () => {
    const w = await openWindow({
      label: "rewrite-prompt",
      answers: { ...base, get_translate_mode: ok(null), get_rewrite_context: ok("Mail — Re: launch plan") },
    });
    await w.page.getByRole("button", { name: /^6\s*Translate$/ }).waitFor();
    await w.page.getByRole("button", { name: "Use context" }).click();
    await waitForCall(w, "rewrite_text");
    assert.deepEqual((await calls(w, "rewrite_text"))[0].args, {
      text: selection,
      instruction: "context",
      screenContext: "Mail — Re: launch plan",
    });
    const messages = (await w.logLines()).map((l) => l.message);
    assert.ok(messages.includes("[rewrite-prompt] screen context: 22 chars"));
    assert.ok(messages.includes(`[rewrite-prompt] rewriting ${selection.length} chars with a 7-char instruction`));
    await w.page.close();
  });

  test("a long selection is cut at 240 characters", async () => {
    const long = "word ".repeat(100);
    const w = await openWindow({ label: "rewrite-prompt", answers: { ...base, get_rewrite_text: ok(long) } });
    await w.page.getByText("Selected · 100 words").waitFor();
    assert.equal(await w.page.locator(".vesk-rewrite-selection").innerText(), `"${long.slice(0, 240)}…"`);
    await w.page.close();
  });

  const emptyCases = [
    ["no selection, combination set (linux)", "linux", base.get_combo_hotkeys, "Ctrl+Shift+P"],
    ["no selection, Super combination (windows)", "windows", ok({ prompt: { keycode: 35, cmd: true, ctrl: false, shift: false, alt: false } }), "Super+P"],
    ["no selection, no combination", "linux", ok({ prompt: null }), "—"],
    ["no selection, combinations refused", "linux", refused("not found"), "—"],
  ];
  for (const [name, platform, combos, label] of emptyCases) {
    test(name, async () => {
      const w = await openWindow({
        label: "rewrite-prompt",
        platform,
        answers: { ...base, get_rewrite_text: ok(""), get_combo_hotkeys: combos },
      });
      const empty = w.page.locator(".vesk-rewrite-empty");
      await empty.waitFor();
      assert.equal(await empty.innerText(), `Select text first, then press ${label}`);
      // Typing without a selection goes nowhere, and a digit runs nothing.
      await w.page.keyboard.press("x");
      await w.page.keyboard.press("1");
      await pause(w);
      assert.equal((await calls(w, "rewrite_text")).length, 0);
      await w.page.close();
    });
  }

  test("a failed read of the selection ends loading with nothing selected", async () => {
    const w = await openWindow({ label: "rewrite-prompt", answers: { ...base, get_rewrite_text: refused("gone") } });
    await w.page.locator(".vesk-rewrite-empty").waitFor();
    await w.page.waitForFunction(() =>
      window.__fake.posted.some((m) => m.args?.message === "[rewrite-prompt] get_rewrite_text failed: gone"),
    );
    await w.page.close();
  });
});
