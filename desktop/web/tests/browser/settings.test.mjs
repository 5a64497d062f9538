// The settings screen of the main window against the fake shell: every control's
// command and saved key, saves that never write back keys changed elsewhere,
// the microphone list, the captures, the device cards and the tabs.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, useBrowser } from "./harness.mjs";

useBrowser();

const k_signed_in = { ok: true, value: { signed_in: true, email: "ada@example.com", name: "Ada", plan: "pro", words_left: null } };

// A stored record as get_config gives it (session keys emptied).
const k_config = {
  api_key: "",
  language: "auto",
  languages: "",
  recording_mode: "push_to_talk",
  hotkey: "RightControl",
  audio_feedback: true,
  translate_from: "",
  translate_to: "",
  auto_cleanup: true,
  cleanup_model: "gpt-4o-mini",
  transcribe_model: "whisper-1",
  groq_api_key: "",
  combo_repaste: "",
  combo_rewrite: "",
  combo_prompt: "",
  combo_translate: "",
  combo_manual_start: "",
  theme: "auto",
  onboarding_completed: true,
  mic_always_on: false,
  mute_speaker_during_dictation: true,
  dictation_provider: "plinox_api",
  gpu_endpoint: "",
  usage_counts: true,
  share_recordings: true,
  sound_volume: 70,
  error_reports: null,
};

const ok = (value) => ({ ok: true, value });

function answers(extra = {}) {
  return {
    auth_state: k_signed_in,
    get_onboarding_completed: ok(true),
    check_accessibility: ok(true),
    check_microphone_permission: ok("granted"),
    get_hotkey: ok("RightControl"),
    get_history: ok([]),
    sync_snippets: ok({ skipped: true, pushed: 0, pulled: 0 }),
    get_config: ok(k_config),
    get_autostart: ok(false),
    error_reports: ok(true),
    check_input_device_present: ok(true),
    get_theme: ok("day"),
    audio_inputs: ok({ devices: [], status: { chosen: null, active: null, fell_back: false } }),
    get_combo_hotkeys: ok({}),
    ...extra,
  };
}

const calls = async (w, cmd) => (await w.posted()).filter((m) => m.cmd === cmd).map((m) => m.args);
const pause = (w, ms) => w.page.evaluate((t) => new Promise((resolve) => setTimeout(resolve, t)), ms);
const setAnswer = (w, cmd, answer) => w.page.evaluate(([c, a]) => (window.__fake.answers[c] = a), [cmd, answer]);
const waitCalls = (w, cmd, count) =>
  w.page.waitForFunction(([c, n]) => window.__fake.posted.filter((m) => m.cmd === c).length >= n, [cmd, count]);
const saves = async (w) => (await calls(w, "update_config")).map((args) => args.changes);

// The fake core keeps what update_config sent, laid over what it holds, and
// answers the stored record, as the real one does, so saves made at any pace add up.
const storeSaves = (w) =>
  w.page.evaluate(() => {
    const transport = window.__VESK_TRANSPORT__;
    const post = transport.post.bind(transport);
    transport.post = (text) => {
      const message = JSON.parse(text);
      if (message.cmd === "update_config") {
        const stored = { ...window.__fake.answers.get_config.value, ...message.args.changes };
        window.__fake.answers.get_config = { ok: true, value: stored };
        window.__fake.answers.update_config = { ok: true, value: stored };
      }
      post(text);
    };
  });
const storedConfig = (w) => w.page.evaluate(() => window.__fake.answers.get_config.value);

async function openSettings(extra = {}, options = {}) {
  const w = await openWindow({ label: "main", answers: answers(extra), ...options });
  await w.page.getByRole("button", { name: "Settings" }).click();
  await w.page.getByRole("heading", { name: "Settings" }).waitFor();
  // The screen opens on the account tab; these tests are about the others.
  await w.page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "General", exact: true }).click();
  return w;
}

async function choose(w, select, option) {
  await w.page.getByRole("button", { name: select, exact: true }).click();
  await w.page.getByRole("listbox", { name: select }).getByRole("option", { name: option, exact: true }).click();
}

const nav = (w) => w.page.getByRole("navigation", { name: "Settings sections" });
const switchOf = (w, name) => w.page.getByRole("switch", { name, exact: true });

describe("settings screen", () => {
  test("edits in quick succession make one save of the changed keys alone; the screen shows what the core stored", async () => {
    const w = await openSettings();
    await storeSaves(w);
    await switchOf(w, "AI Cleanup").waitFor();
    // Meanwhile the hotkey, a combination and the translation pair changed elsewhere.
    const elsewhere = {
      ...k_config,
      hotkey: "LeftOption",
      translate_from: "German",
      translate_to: "English",
      combo_prompt: '{"keycode":35,"ctrl":true,"cmd":false,"shift":false,"alt":false}',
    };
    await setAnswer(w, "get_config", ok(elsewhere));

    // [switch, key, value after one click]
    const rows = [
      ["Sound Effects", "audio_feedback", false],
      ["Always-on microphone", "mic_always_on", true],
      ["Mute speakers while dictating", "mute_speaker_during_dictation", false],
      ["AI Cleanup", "auto_cleanup", false],
      ["Share usage counts", "usage_counts", false],
      ["Share recordings to improve Vesk", "share_recordings", false],
      // Absent from the record, the switch shows the effective switch (on) first.
      ["Send error reports", "error_reports", false],
    ];
    assert.equal(await switchOf(w, "Send error reports").getAttribute("aria-checked"), "true");
    // All clicks in one go: well within 300 ms of each other.
    await w.page.evaluate((names) => {
      for (const name of names) document.querySelector(`[role="switch"][aria-label="${name}"]`).click();
    }, rows.map(([name]) => name));
    for (const [name, , value] of rows) assert.equal(await switchOf(w, name).getAttribute("aria-checked"), String(value), name);

    await waitCalls(w, "update_config", 1);
    // A while for a second save that must not come.
    await pause(w, 450);
    const changes = Object.fromEntries(rows.map(([, key, value]) => [key, value]));
    assert.deepEqual(await saves(w), [changes]);
    assert.deepEqual(await storedConfig(w), { ...elsewhere, ...changes });
    assert.equal((await calls(w, "get_config")).length, 1, "a save reads nothing first");
    assert.deepEqual(await calls(w, "save_config"), []);

    // A later edit carries only itself, not the earlier keys again.
    await setAnswer(w, "get_config", ok({ ...(await storedConfig(w)), auto_cleanup: true }));
    await switchOf(w, "Share usage counts").click();
    await waitCalls(w, "update_config", 2);
    assert.deepEqual((await saves(w))[1], { usage_counts: true });
    // The switch changed elsewhere shows the stored value after the save.
    await w.page.waitForFunction(() => document.querySelector('[aria-label="AI Cleanup"]').getAttribute("aria-checked") === "true");
    await w.page.close();
  });

  test("the language, the languages you speak and the sound volume", async () => {
    const w = await openSettings({ get_config: ok({ ...k_config, languages: " fr, xx,fr" }) });
    await storeSaves(w);
    const row = w.page.locator(".vesk-setting-row", { hasText: "Languages you speak" });
    await row.getByText("Auto-detect picks only from these.").waitFor();
    assert.deepEqual(await row.locator(".vesk-chip").allTextContents(), ["French ×"]);

    await choose(w, "Add a language you speak", "German");
    await choose(w, "Add a language you speak", "Italian");
    assert.deepEqual(await row.locator(".vesk-chip").allTextContents(), ["French ×", "German ×", "Italian ×"]);
    // Three are the most: no more "Add…".
    assert.equal(await row.getByRole("button", { name: "Add a language you speak" }).count(), 0);
    await row.getByRole("button", { name: "Remove French" }).click();
    await row.getByRole("button", { name: "Add a language you speak" }).waitFor();

    await choose(w, "Language", "German");
    await row.getByText("Vesk will still recognise Italian when you speak it.").waitFor();
    await w.page.getByRole("button", { name: "Language", exact: true }).getByText("German").waitFor();

    const volume = w.page.getByRole("slider", { name: "Sound volume" });
    assert.equal(await volume.inputValue(), "70");
    await volume.evaluate((input) => {
      input.value = "45";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await w.page.waitForFunction(() => window.__fake.answers.get_config.value.sound_volume === 45);
    const saved = await storedConfig(w);
    assert.equal(saved.languages, "de,it");
    assert.equal(saved.language, "de");

    await switchOf(w, "Sound Effects").click();
    await volume.waitFor({ state: "detached" });
    await w.page.close();
  });

  test("translation buttons and choices go through set_translate_mode and are not saved back", async () => {
    const w = await openSettings();
    const card = w.page.getByRole("region", { name: "Translation" });
    await card.getByText("Shift+Super+Y translates selected text.", { exact: false }).waitFor();
    assert.equal(await card.getByRole("button", { name: "OFF" }).getAttribute("aria-pressed"), "true");

    await card.getByRole("button", { name: "EN → DE" }).click();
    await w.page.waitForFunction(() => document.querySelector('[aria-pressed="true"]')?.textContent === "EN → DE");
    await choose(w, "Translate to", "French");
    await card.getByRole("button", { name: "OFF" }).click();
    await choose(w, "Translate from", "Spanish");
    await waitCalls(w, "set_translate_mode", 4);
    assert.deepEqual(await calls(w, "set_translate_mode"), [
      { from: "English", to: "German" },
      { from: "English", to: "French" },
      { from: "", to: "" },
      { from: "Spanish", to: "English" },
    ]);

    // The tray may turn translation off at any time; a save must not carry the pair back.
    await switchOf(w, "AI Cleanup").click();
    await waitCalls(w, "update_config", 1);
    assert.deepEqual(await saves(w), [{ auto_cleanup: false }]);
    await w.page.close();
  });

  test("the microphone list follows the core; a chosen device that is gone shows as not connected", async () => {
    const devices = [
      { id: "usb-1", name: "USB Mic", default: false },
      { id: "builtin", name: "Built-in", default: true },
    ];
    const w = await openSettings({
      audio_inputs: ok({ devices, status: { chosen: "usb-1", active: "usb-1", fell_back: false } }),
    });
    const select = w.page.getByRole("button", { name: "Microphone", exact: true });
    await select.getByText("USB Mic").waitFor();
    await choose(w, "Microphone", "System default (Built-in)");
    await choose(w, "Microphone", "Built-in");
    assert.deepEqual(await calls(w, "set_audio_input"), [{ id: null }, { id: "builtin" }]);

    await w.event("audio-input", { chosen: "usb-1", active: "Built-in", fell_back: true });
    await w.page.getByText("USB Mic isn't connected. Vesk uses the system default (Built-in) until it's back.").waitFor();

    // Unplugged: the next listing no longer has it.
    await setAnswer(w, "audio_inputs", ok({ devices: devices.slice(1), status: { chosen: "usb-1", active: null, fell_back: true } }));
    await select.getByText("usb-1 (not connected)").waitFor({ timeout: 30_000 });
    await w.page.getByText("usb-1 isn't connected. Vesk uses the system default until it's back.").waitFor();
    await w.page.close();
  });

  test("the device cards: no microphone and offline, each with its way to check again", async () => {
    const w = await openSettings({ check_input_device_present: ok(false) });
    const noDevice = w.page.getByRole("region", { name: "No microphone connected" });
    await noDevice.getByText("empty · no device").waitFor();
    const context = w.page.context();
    await context.setOffline(true);
    try {
      const offline = w.page.getByRole("region", { name: "Working offline" });
      await offline.getByText("warning · network").waitFor();
      await offline.getByText("Translation and rewrite need a connection.", { exact: false }).waitFor();
      fs.mkdirSync(artifacts, { recursive: true });
      await w.page.screenshot({ path: path.join(artifacts, "settings-device-cards.png") });

      await setAnswer(w, "check_input_device_present", ok(true));
      await noDevice.getByRole("button", { name: "Refresh devices" }).click();
      await noDevice.waitFor({ state: "detached" });
      await context.setOffline(false);
      await offline.waitFor({ state: "detached" });
    } finally {
      await context.setOffline(false);
    }
    await w.page.close();
  });

  test("a hidden window asks nothing on its timers and asks again at once when shown", async () => {
    const w = await openSettings({}, { clock: Date.UTC(2026, 0, 5, 9) });
    await waitCalls(w, "check_input_device_present", 1);
    await w.page.clock.pauseAt((await w.page.evaluate(() => Date.now())) + 500);
    // The visibility the window system gives a window that is not on screen.
    const show = (state) =>
      w.page.evaluate((s) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => s });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    const asked = async () => ({
      present: (await calls(w, "check_input_device_present")).length,
      inputs: (await calls(w, "audio_inputs")).length,
    });

    try {
      await show("hidden");
      const hidden = await asked();
      await w.page.clock.runFor(60_000);
      assert.deepEqual(await asked(), hidden);

      await show("visible");
      await waitCalls(w, "check_input_device_present", hidden.present + 1);
      await waitCalls(w, "audio_inputs", hidden.inputs + 1);
      // And on its period again from there.
      await w.page.clock.runFor(4_000);
      await waitCalls(w, "check_input_device_present", hidden.present + 2);
    } finally {
      // The clock belongs to the whole browser: it runs again for the pages still to come.
      await w.page.clock.resume();
    }
    await w.page.close();
  });

  test("the hotkey tab: opened by navigation, hotkey capture, trigger, and combination capture that Escape does not end", async () => {
    const w = await openWindow({
      label: "main",
      echoEmits: true,
      answers: answers({
        get_combo_hotkeys: ok({ rewrite: { keycode: 15, ctrl: true, cmd: false, shift: false, alt: false } }),
      }),
    });
    await w.page.getByRole("banner").waitFor();
    await w.event("navigate", "settings:hotkey");
    await nav(w).getByRole("button", { name: "Hotkey", exact: true }).and(w.page.locator('[aria-current="page"]')).waitFor();
    const hotkey = w.page.getByRole("button", { name: "Global Hotkey", exact: true });
    await hotkey.getByText("Right Ctrl").waitFor();

    // Capture: the poll answers nothing at first, then the key pressed.
    await w.page.getByRole("button", { name: "Capture", exact: true }).click();
    const pressing = w.page.locator(".vesk-hotkey-control").getByRole("button", { name: "Press…" });
    assert.equal(await pressing.isDisabled(), true);
    await waitCalls(w, "poll_hotkey_capture", 2);
    await w.page.keyboard.press("Escape");
    await setAnswer(w, "poll_hotkey_capture", ok("LeftOption"));
    await hotkey.getByText("Left Alt").waitFor();
    // The choices carry the names on a Linux keyboard.
    await w.page.getByRole("button", { name: "Global Hotkey", exact: true }).click();
    assert.deepEqual(
      await w.page.getByRole("listbox", { name: "Global Hotkey" }).getByRole("option").allTextContents(),
      ["AltGr", "Left Alt", "Right Super", "Left Super", "Right Ctrl", "Left Ctrl", "Fn"],
    );
    await w.page.keyboard.press("Escape");
    assert.deepEqual(await calls(w, "set_hotkey"), [{ name: "LeftOption" }]);
    await w.page.getByRole("heading", { name: "Settings" }).waitFor();
    const polls = (await calls(w, "poll_hotkey_capture")).length;
    await pause(w, 300);
    assert.equal((await calls(w, "poll_hotkey_capture")).length, polls, "polling stops with the capture");
    await choose(w, "Global Hotkey", "Right Super");
    assert.deepEqual((await calls(w, "set_hotkey")).at(-1), { name: "RightCommand" });

    const fixed = w.page.getByRole("region", { name: "Fixed shortcuts" });
    assert.equal(await fixed.textContent(), "Fixed shortcutsHold to dictateRight SuperCancel recordingESC");
    await setAnswer(w, "get_config", ok({ ...k_config, hotkey: "RightCommand" }));
    await w.page.getByRole("radio", { name: "Tap" }).click();
    await fixed.getByText("Tap to dictate").waitFor();
    await waitCalls(w, "update_config", 1);
    // The hotkey went through set_hotkey: the save leaves it to that.
    assert.deepEqual(await saves(w), [{ recording_mode: "toggle" }]);

    const shortcuts = w.page.getByRole("region", { name: "Customizable shortcuts" });
    const line = shortcuts.locator(".vesk-shortcut", { hasText: "Instant rewrite" });
    assert.equal(await line.locator("kbd").textContent(), "Ctrl+R");
    await line.getByRole("button", { name: "Capture Instant rewrite" }).click();
    await line.locator("kbd").getByText("Press…").waitFor();
    assert.equal(await shortcuts.getByRole("button", { name: "Capture Translate selection" }).isDisabled(), true);
    await waitCalls(w, "poll_combo_hotkey_capture", 2);
    await w.page.keyboard.press("Escape");
    const combo = { keycode: 17, ctrl: true, cmd: false, shift: true, alt: false };
    await setAnswer(w, "poll_combo_hotkey_capture", ok(combo));
    await line.locator("kbd").getByText("Ctrl+Shift+T").waitFor();
    assert.deepEqual(await calls(w, "set_combo_hotkey"), [{ name: "rewrite", combo }]);
    assert.equal(await shortcuts.getByRole("button", { name: "Capture Translate selection" }).isDisabled(), false);

    // With no capture running, Escape leaves the screen.
    await w.page.keyboard.press("Escape");
    await w.page.getByRole("heading", { name: "Settings" }).waitFor({ state: "detached" });
    await w.page.getByRole("button", { name: "Settings" }).waitFor();
    await w.page.close();
  });

  test("the about tab's version and links; a tab payload that names no carried tab changes nothing", async () => {
    const w = await openSettings();
    assert.deepEqual(await nav(w).getByRole("button").allTextContents(), ["Account", "General", "Hotkey", "Team", "Dictionary", "About"]);
    await w.event("settings-active-tab", "account");
    await w.event("settings-active-tab", "about");
    await w.page.getByText("1.10.18", { exact: true }).waitFor();
    await w.event("settings-active-tab", "meetings");
    await pause(w, 100);
    await w.page.getByText("1.10.18", { exact: true }).waitFor();

    const links = w.page.getByRole("navigation", { name: "Links" });
    for (const name of ["Logs", "Send feedback", "Pricing", "Privacy", "Terms"]) await links.getByRole("button", { name }).click();
    await waitCalls(w, "open_url", 3);
    assert.deepEqual(await calls(w, "open_log_dir"), [{}]);
    assert.deepEqual(await calls(w, "plugin:event|emit"), [{ event: "navigate", payload: "feedback" }]);
    const urls = (await calls(w, "open_url")).map((args) => args.url);
    assert.equal(urls.length, 3);
    for (const url of urls) assert.match(url, /^https:\/\/vesk\.app\/(pricing|privacy|terms)$/);

    await w.page.getByRole("button", { name: "Back", exact: true }).click();
    await w.page.getByText("Your dictations will show up here.").waitFor();
    await w.page.close();
  });

  test("a tab opens at its top, wherever the tab before it was scrolled to", async () => {
    const w = await openSettings();
    const content = w.page.locator(".vesk-settings-content");
    await switchOf(w, "Send error reports").scrollIntoViewIfNeeded();
    assert.ok((await content.evaluate((element) => element.scrollTop)) > 0, "the general tab fits without scrolling");
    await nav(w).getByRole("button", { name: "Hotkey", exact: true }).click();
    await w.page.getByRole("button", { name: "Global Hotkey", exact: true }).waitFor();
    assert.equal(await content.evaluate((element) => element.scrollTop), 0);
    assert.ok(await w.page.getByRole("button", { name: "Global Hotkey", exact: true }).isVisible());
    await w.page.close();
  });

  test("every tab renders in the day and the night theme", async () => {
    const w = await openSettings({
      get_config: ok({ ...k_config, languages: "en,de", translate_from: "English", translate_to: "German" }),
      audio_inputs: ok({ devices: [{ id: "builtin", name: "Built-in Microphone", default: true }], status: { chosen: null, active: null, fell_back: false } }),
      get_combo_hotkeys: ok({ translate: { keycode: 16, ctrl: false, cmd: true, shift: true, alt: false } }),
    });
    await w.page.setViewportSize({ width: 900, height: 1400 });
    fs.mkdirSync(artifacts, { recursive: true });
    for (const theme of ["Day", "Night"]) {
      await w.page.getByRole("button", { name: "General", exact: true }).click();
      await w.page.getByRole("radio", { name: theme }).click();
      assert.equal(await w.theme(), theme.toLowerCase());
      await w.page.getByRole("button", { name: "Language", exact: true }).click();
      await w.page.getByRole("listbox", { name: "Language" }).waitFor();
      await w.page.screenshot({ path: path.join(artifacts, `settings-select-${theme.toLowerCase()}.png`) });
      await w.page.keyboard.press("Escape");
      await w.page.getByRole("listbox", { name: "Language" }).waitFor({ state: "detached" });
      // Escape closed only the list, not the screen.
      await w.page.getByRole("heading", { name: "Settings" }).waitFor();
      for (const tab of ["General", "Hotkey", "About"]) {
        await nav(w).getByRole("button", { name: tab, exact: true }).click();
        await w.page.locator(".vesk-settings-rows").waitFor();
        await w.page.screenshot({ path: path.join(artifacts, `settings-${tab.toLowerCase()}-${theme.toLowerCase()}.png`) });
      }
    }
    assert.deepEqual(await calls(w, "set_theme"), [{ theme: "day" }, { theme: "night" }]);
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });
});
