// The recording pill in Debian's Chromium against the fake shell: each display
// state as the core's events arrive, the compact size calls and the clicks.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, useBrowser } from "./harness.mjs";

useBrowser();

const label = "recording-overlay";
// The document the core loads in the pill's window.
const k_pill_document = "/pill.html";

async function openPill(answers = {}, options = {}) {
  const w = await openWindow({ label, path: k_pill_document, answers, ...options });
  await w.page.locator(".vesk-recording-pill").waitFor({ state: "attached" });
  // Subscribed once the mount log line went out.
  await w.page.waitForFunction(() =>
    window.__fake.posted.some((m) => m.args?.message === "[overlay] mounted, subscribing to events"),
  );
  return w;
}

const pill = (w) => w.page.getByRole("status");
const postedOf = async (w, cmd) => (await w.posted()).filter((m) => m.cmd === cmd).map((m) => m.args);

// A picture of the pill with a margin, on a neutral ground so the light look shows.
async function keepPicture(w, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await w.page.evaluate(() => (document.body.style.background = "#8a8378"));
  await w.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
  const box = await w.page.locator(".vesk-pill").boundingBox();
  await w.page.screenshot({
    path: path.join(artifacts, name),
    clip: { x: box.x - 16, y: box.y - 16, width: box.width + 32, height: box.height + 32 },
  });
  await w.page.evaluate(() => (document.body.style.background = "transparent"));
}

describe("recording pill", () => {
  test("idle is a compact dot; hovered it shows how to dictate and the translation tag", async () => {
    const w = await openPill({
      get_hotkey: { ok: true, value: "RightControl" },
      get_translate_mode: { ok: true, value: ["en", "de"] },
    });
    await pill(w).waitFor();
    assert.equal(await w.page.locator(".vesk-pill-dot").count(), 1);
    await w.page.getByRole("status", { name: "Vesk, ready. Hold Right Ctrl to dictate." }).waitFor();
    assert.deepEqual((await postedOf(w, "set_overlay_compact"))[0], { compact: true });

    // A hover cancels repaints still pending from the mount, so only the
    // two that follow the hover are certain.
    const repaintsBefore = (await postedOf(w, "overlay_repaint")).length;
    await w.event("cursor-over-pill");
    await w.page.getByText("to dictate").waitFor();
    assert.equal(await w.page.locator("kbd").innerText(), "Right Ctrl");
    await w.page.waitForFunction(() =>
      window.__fake.posted.some((m) => m.cmd === "set_overlay_compact" && m.args.compact === false),
    );
    await w.page.waitForFunction(
      (before) => window.__fake.posted.filter((m) => m.cmd === "overlay_repaint").length >= before + 2,
      repaintsBefore,
    );
    await keepPicture(w, "pill-idle-hover.png");

    // The tag opens the translation menu and the click stops there.
    await w.page.getByRole("button", { name: "Change translation" }).click();
    await w.page.waitForFunction(() => window.__fake.posted.some((m) => m.cmd === "show_translate_menu"));
    assert.deepEqual(await postedOf(w, "show_main_window_cmd"), []);

    // Elsewhere on the pill a click opens the hotkey settings.
    await pill(w).click({ position: { x: 6, y: 6 } });
    await w.page.waitForFunction(() => window.__fake.posted.some((m) => m.cmd === "show_main_window_cmd"));
    assert.deepEqual(await postedOf(w, "show_main_window_cmd"), [{ nav: "settings:hotkey" }]);
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });

  test("a take: meter and timer, no sound, writing…, then pasted · 3 words", async () => {
    const w = await openPill({ get_language: { ok: true, value: "de" } });
    await w.event("recording-started");
    await w.page.getByRole("status", { name: /^Recording, \d+ seconds$/ }).waitFor();
    assert.equal(await w.page.locator(".vesk-pill-bar").count(), 11);
    assert.equal(await w.page.locator(".vesk-pill-time").innerText(), "0:00");
    assert.equal(await w.page.locator(".vesk-pill-code").innerText(), "DE");
    assert.equal(await w.page.getByText("esc").count(), 1);

    await w.event("audio-level", 1.0);
    await w.page.waitForFunction(() => document.querySelectorAll(".vesk-pill-bar")[10].style.height === "16px");
    await w.event("audio-level", "0.3");
    await w.page.waitForFunction(() => document.querySelectorAll(".vesk-pill-bar")[9].style.height === "16px");
    await keepPicture(w, "pill-recording.png");

    await w.event("recording-no-audio");
    await w.page.getByText("no sound — check the mic").waitFor();
    await w.page.getByRole("status", { name: "Recording, no sound" }).waitFor();
    await keepPicture(w, "pill-no-sound.png");
    await w.event("recording-audio-ok");
    await w.page.locator(".vesk-pill-bars").waitFor();

    await pill(w).click();
    await w.page.waitForFunction(() => window.__fake.posted.some((m) => m.cmd === "stop_and_transcribe"));

    await w.event("recording-processing");
    await w.page.getByRole("status", { name: "Writing it down" }).waitFor();
    await w.page.getByText("writing…").waitFor();
    await keepPicture(w, "pill-processing.png");

    await w.event("transcription-complete", "three little words");
    await w.event("paste-result", { outcome: "pasted", words: 3 });
    await w.page.getByText("pasted · 3 words").waitFor();
    await w.page.getByRole("status", { name: "Pasted, 3 words" }).waitFor();
    assert.equal(await w.page.locator(".vesk-pill-check").count(), 1);
    await keepPicture(w, "pill-done.png");
    // Back to the dot once done_ms has passed.
    await w.page.locator(".vesk-pill-dot").waitFor();
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });

  test("on a screen without acceleration: no blur or bar easing, and a meter that does not move draws nothing", async () => {
    const looks = {};
    for (const accelerated of [true, false]) {
      const w = await openPill({}, { accelerated });
      await w.event("cursor-over-pill");
      await w.page.getByText("to dictate").waitFor();
      // The change of look eases the blur too: read it once that has ended.
      await w.page.waitForFunction(() => document.getAnimations().length === 0);
      const blur = await pill(w).evaluate((e) => getComputedStyle(e).backdropFilter);
      await w.event("recording-started");
      await w.page.locator(".vesk-pill-bars").waitFor();
      looks[accelerated] = await w.page.evaluate((blur) => ({
        plain: document.querySelector(".vesk-recording-pill").classList.contains("vesk-recording-pill--plain"),
        bar: getComputedStyle(document.querySelector(".vesk-pill-bar")).transitionDuration,
        blur,
      }), blur);
      await w.page.close();
    }
    assert.deepEqual(looks[true], { plain: false, bar: "0.05s", blur: "blur(20px)" });
    assert.deepEqual(looks[false], { plain: true, bar: "0s", blur: "none" });

    // Where the core cannot have the desktop draw the meter, the page draws it.
    const w = await openPill({ show_pill_meter: { ok: false, error: "no recording-overlay window" } }, { accelerated: false });
    await w.page.evaluate(() => {
      // Each write of a bar's height is a draw of the meter.
      window.__draws = 0;
      new MutationObserver((records) => {
        window.__draws += records.filter((r) => r.target.classList.contains("vesk-pill-bar")).length;
      }).observe(document.body, { subtree: true, attributeFilter: ["style"] });
    });
    await w.event("recording-started");
    await w.page.locator(".vesk-pill-bars").waitFor();
    const drawsAfter = async (levels) => {
      for (const level of levels) await w.event("audio-level", level);
      await w.delivered();
      return w.page.evaluate(() => new Promise((resolve) => setTimeout(() => resolve(window.__draws), 0)));
    };
    const caughtUp = await drawsAfter(new Array(60).fill(0.04));
    await keepPicture(w, "pill-recording-plain.png");
    assert.equal(await drawsAfter(new Array(20).fill(0.04)), caughtUp, "draws for a meter that did not move");
    assert.ok((await drawsAfter([0.5])) > caughtUp);
    await w.page.waitForFunction(() => document.querySelectorAll(".vesk-pill-bar")[10].style.height === "16px");
    await w.page.close();
  });

  test("on a screen without acceleration the desktop draws the meter over the row the page leaves empty", async () => {
    const w = await openPill({}, { accelerated: false });
    await w.event("recording-started");
    await w.page.locator(".vesk-pill-bars").waitFor();
    await w.page.waitForFunction(() => window.__fake.posted.some((m) => m.cmd === "show_pill_meter"));
    // The pill eases into its recording look; once it has, the row handed over is where it ends.
    await w.page.waitForFunction(() => document.getAnimations().length === 0);
    await w.delivered();
    const places = await postedOf(w, "show_pill_meter");
    const { place } = places.at(-1);
    const laid = await w.page.evaluate(() => {
      const bars = [...document.querySelectorAll(".vesk-pill-bar")].map((b) => b.getBoundingClientRect());
      const row = document.querySelector(".vesk-pill-bars").getBoundingClientRect();
      return { x: bars[0].left, y: row.top, height: row.height, barWidth: bars[0].width, gap: bars[1].left - bars[0].right };
    });
    assert.deepEqual(place, { ...laid, radius: 1, color: [183, 82, 47, 1] });
    // The page's own bars keep the row's place, unseen, and no level draws them.
    await w.page.waitForFunction(() =>
      [...document.querySelectorAll(".vesk-pill-bar")].every((b) => getComputedStyle(b).visibility === "hidden"),
    );
    const heights = () => w.page.evaluate(() => [...document.querySelectorAll(".vesk-pill-bar")].map((b) => b.style.height));
    const before = await heights();
    for (const level of [0.5, 1.0, 0.2]) await w.event("audio-level", level);
    await w.delivered();
    assert.deepEqual(await heights(), before);
    assert.equal((await postedOf(w, "show_pill_meter")).length, places.length, "the row did not move");
    await keepPicture(w, "pill-recording-desktop-meter.png");

    // The take ends: the row goes and the desktop's meter with it.
    await w.event("recording-processing");
    await w.page.waitForFunction(() => window.__fake.posted.some((m) => m.cmd === "hide_pill_meter"));
    assert.equal(await w.page.locator(".vesk-pill-bars").count(), 0);
    // The next take hands the row over again.
    await w.event("recording-started");
    await w.page.waitForFunction(
      (before) => window.__fake.posted.filter((m) => m.cmd === "show_pill_meter").length > before,
      places.length,
    );
    await w.page.close();

    // With a graphics processor the page draws its own meter.
    const accelerated = await openPill({}, { accelerated: true });
    await accelerated.event("recording-started");
    await accelerated.page.locator(".vesk-pill-bars").waitFor();
    await accelerated.event("audio-level", 1.0);
    await accelerated.page.waitForFunction(() => document.querySelectorAll(".vesk-pill-bar")[10].style.height === "16px");
    assert.deepEqual(await postedOf(accelerated, "show_pill_meter"), []);
    await accelerated.page.close();
  });

  test("a network error shows its hint; the click opens the hotkey settings", async () => {
    const w = await openPill();
    await w.event("recording-started");
    await w.event("recording-processing");
    await w.event("recording-error", "No internet connection. The recording is saved and is sent again when you are back online.");
    await w.page.getByText("can't reach server").waitFor();
    await w.page.getByText("· sends later").waitFor();
    await w.page.getByRole("status", { name: "Error: can't reach server" }).waitFor();
    await keepPicture(w, "pill-error.png");

    await pill(w).click();
    await w.page.locator(".vesk-pill-dot").waitFor();
    assert.deepEqual(await postedOf(w, "show_main_window_cmd"), [{ nav: "settings:hotkey" }]);
    await w.page.close();
  });

  test("nowhere to paste shows the paste keys; a quota error opens the account page", async () => {
    const w = await openPill();
    await w.event("paste-result", { outcome: "nowhere", words: 2 });
    await w.page.getByText("copied — nowhere to paste").waitFor();
    assert.equal(await w.page.locator("kbd").innerText(), "Ctrl+V");
    await w.page.getByRole("status", { name: "Copied, nowhere to paste. Press Ctrl+V to paste it." }).waitFor();
    await keepPicture(w, "pill-nowhere.png");
    await pill(w).click();
    await w.page.locator(".vesk-pill-dot").waitFor();
    assert.deepEqual(await postedOf(w, "show_main_window_cmd"), []);

    await w.event("recording-error", "You have used your free words this month");
    await w.page.getByText("monthly words used").waitFor();
    await pill(w).click();
    await w.page.waitForFunction(() => window.__fake.posted.some((m) => m.cmd === "show_main_window_cmd"));
    assert.deepEqual(await postedOf(w, "show_main_window_cmd"), [{ nav: "settings:account" }]);
    await w.page.close();
  });

  test("a rewrite can be undone with a click", async () => {
    const w = await openPill();
    await w.event("rewrite-applied");
    await w.page.getByRole("status", { name: "Rewritten. Click to undo." }).waitFor();
    await w.page.getByText("undo", { exact: true }).waitFor();
    await pill(w).click();
    await w.page.locator(".vesk-pill-dot").waitFor();
    assert.equal((await postedOf(w, "undo_rewrite")).length, 1);
    await w.page.close();
  });

  test("a result that arrives while the core records again is dropped", async () => {
    const w = await openPill({ get_pill_state: { ok: true, value: "recording" } });
    await w.event("recording-started");
    await w.page.locator(".vesk-pill-bars").waitFor();
    await w.event("recording-too-short");
    await w.event("transcription-silenced", "no_speech");
    await w.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.equal(await w.page.locator(".vesk-pill-bars").count(), 1);
    assert.equal(await w.page.getByText("hold a little longer").count(), 0);
    await w.page.close();
  });

  test("a call offer: take notes, its language chip, and the meeting starting retracts it", async () => {
    const w = await openPill({
      meeting_setup_status: { ok: true, value: { language: "auto", spoken_languages: ["de"] } },
      meeting_set_language: { ok: true, value: "hi+en" },
    });
    await w.event("call-suggestion", { kind: "start", app: "Zoom" });
    await w.page.getByRole("status", { name: "Call started in Zoom. Take notes?" }).waitFor();
    const chip = w.page.getByRole("button", { name: "Meeting language: auto-detect. Click to change" });
    await chip.waitFor();
    assert.equal(await chip.innerText(), "AUTO");
    await keepPicture(w, "pill-call.png");

    await chip.click();
    await w.page.getByRole("button", { name: "Meeting language: hi+en. Click to change" }).waitFor();
    assert.deepEqual(await postedOf(w, "meeting_set_language"), [{ language: "hi+en" }]);
    assert.deepEqual(await postedOf(w, "show_main_window_cmd"), [], "the chip's click stays on the chip");

    await w.page.getByRole("button", { name: "take notes" }).click();
    await w.page.locator(".vesk-pill-dot").waitFor();
    const emitted = (await postedOf(w, "plugin:event|emit")).filter((a) => a.event === "meeting-start-request");
    assert.deepEqual(emitted, [{ event: "meeting-start-request", payload: { app: "Zoom" } }]);

    await w.event("call-suggestion", { kind: "start", app: "Meet" });
    await w.page.getByText("Meet call").waitFor();
    await w.event("meeting-state", { state: "recording" });
    await w.page.locator(".vesk-pill-dot").waitFor();
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });

  test("the unheard notice offers the default microphone", async () => {
    const w = await openPill();
    await w.event("call-suggestion", { kind: "unheard", app: "microphone", device: "USB Headset", default: "Built-in Mic" });
    await w.page
      .getByRole("status", { name: "We can't hear you. Vesk is using USB Headset. Switch to Built-in Mic?" })
      .waitFor();
    const use = w.page.getByRole("button", { name: "use Built-in Mic" });
    assert.equal(await use.getAttribute("title"), "Record your side from Built-in Mic");
    await keepPicture(w, "pill-unheard.png");
    await use.click();
    await w.page.locator(".vesk-pill-dot").waitFor();
    assert.deepEqual(await postedOf(w, "set_audio_input"), [{ id: null }]);
    await w.page.close();
  });
});
