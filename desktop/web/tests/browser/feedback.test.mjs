// The feedback dialog of the main window against the fake shell: a report sent
// with diagnostics and files, the voice note, closing with a draft, the screen
// recording bar, screenshots taken by the core, and the earlier reports with
// their replies.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, signedInMainAnswers, useBrowser } from "./harness.mjs";

useBrowser();

const ok = (value) => ({ ok: true, value });
const fail = (error) => ({ ok: false, error });

const k_diagnostics = {
  app_version: "1.10.18",
  os: "Debian 13",
  arch: "x86_64",
  session_type: "x11",
  meeting_id: null,
  dictation_id: "d-42",
  log: "[ui] started\n[audio] mic ok",
};

// The core's side of the dialog, kept in the page: a draft that attachments are
// added to and removed from, and the service's reports behind "meetings_api".
// `window.__routes` answers a command (or "METHOD path" of the proxy) in place of
// the draft, so a test can make one fail; a list answers one call after the other
// and keeps its last answer, where null lets the draft answer.
function installFeedbackCore(routes) {
  window.__routes = routes;
  window.__draft = [];
  let next = 1;
  const transport = window.__VESK_TRANSPORT__;
  const post = transport.post.bind(transport);
  const answer = (message, reply) => {
    window.__fake.posted.push(message);
    window.__fake.send({ type: "answer", id: message.id, ...reply });
  };
  transport.post = (text) => {
    const message = JSON.parse(text);
    const key = message.cmd === "meetings_api" ? `${message.args.method} ${message.args.path}` : message.cmd;
    const entry = window.__routes[key];
    const routed = Array.isArray(entry) ? (entry.length > 1 ? entry.shift() : entry[0]) : entry;
    if (routed !== undefined && routed !== null) return answer(message, routed);
    const draft = window.__draft;
    switch (message.cmd) {
      case "feedback_draft":
        return answer(message, { ok: true, value: draft });
      case "feedback_draft_clear":
        draft.splice(0);
        return answer(message, { ok: true, value: null });
      case "feedback_draft_remove":
        draft.splice(draft.findIndex((item) => item.id === message.args.id) >>> 0, 1);
        return answer(message, { ok: true, value: null });
      case "feedback_draft_bytes":
        return answer(message, { ok: true, bytes: draft.find((item) => item.id === message.args.id)?.data ?? "" });
      case "feedback_draft_add": {
        const h = message.headers;
        const bytes = atob(message.bytes).length;
        const duration = h["x-duration-ms"] === "" ? undefined : Number(h["x-duration-ms"]);
        const item = { id: `a${next++}`, role: h["x-role"], name: decodeURIComponent(h["x-name"]), mime: h["x-mime"], bytes, duration_ms: duration, data: message.bytes };
        draft.push(item);
        return answer(message, { ok: true, value: item });
      }
      case "meetings_api":
        return answer(message, { ok: false, error: "not_found" });
      default:
        return post(text);
    }
  };
}

// Display capture and the microphone as the web view offers them, from a canvas
// and an oscillator; `window.__micGain` 0 is a microphone that hears nothing.
function installFakeMedia() {
  window.__micGain = 0.5;
  const canvas = document.createElement("canvas");
  canvas.width = 320;
  canvas.height = 200;
  const paint = canvas.getContext("2d");
  let hue = 0;
  setInterval(() => {
    paint.fillStyle = `hsl(${(hue += 20) % 360} 60% 50%)`;
    paint.fillRect(0, 0, 320, 200);
  }, 50);
  navigator.mediaDevices.getDisplayMedia = async () => canvas.captureStream(10);
  navigator.mediaDevices.getUserMedia = async () => {
    const context = new AudioContext();
    const tone = context.createOscillator();
    const gain = context.createGain();
    gain.gain.value = window.__micGain;
    const out = context.createMediaStreamDestination();
    tone.connect(gain).connect(out);
    tone.start();
    return out.stream;
  };
}

async function openFeedback(routes = {}, hold = []) {
  const w = await openWindow({
    label: "main",
    hold,
    answers: signedInMainAnswers({
      get_history: ok([]),
      get_theme: ok("day"),
      feedback_capabilities: ok({ screenshot: "webview", recording: "webview", needs_permission: false, hint: null }),
    }),
  });
  await w.page.getByRole("button", { name: "Settings" }).waitFor();
  await w.page.evaluate(installFeedbackCore, routes);
  await w.page.evaluate(installFakeMedia);
  w.dialog = w.page.getByRole("dialog", { name: "Send feedback" });
  w.route = (more) => w.page.evaluate((table) => Object.assign(window.__routes, table), more);
  w.calls = async (cmd) => (await w.posted()).filter((m) => m.cmd === cmd);
  w.draft = () => w.page.evaluate(() => window.__draft.map(({ role, name }) => `${role} ${name}`));
  return w;
}

const open = async (w) => {
  await w.page.getByRole("button", { name: "Send feedback" }).click();
  await w.dialog.waitFor();
};

async function shots(w, name, top = true) {
  fs.mkdirSync(artifacts, { recursive: true });
  if (top) await w.page.evaluate(() => document.querySelector(".vesk-fb-card")?.scrollTo(0, 0));
  for (const theme of ["day", "night"]) {
    await w.event("theme-changed", theme);
    await w.page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await w.page.screenshot({ path: path.join(artifacts, `feedback-${name}-${theme}.png`) });
  }
  await w.event("theme-changed", "day");
}

const alertText = (w) => w.dialog.getByRole("alert").textContent();

describe("feedback dialog", () => {
  test("a report goes out with its kind, trimmed text, diagnostics and files; refusals and send failures keep it all", async () => {
    const w = await openFeedback({ feedback_send: [fail("http_413"), ok({ id: "3f2a9c10-77aa-4b1e" })] }, ["feedback_diagnostics"]);
    await open(w);
    const send = w.dialog.getByRole("button", { name: "Send report" });
    assert.equal(await w.dialog.getByRole("radio", { name: /^Bug/ }).getAttribute("aria-checked"), "true");
    assert.ok(await send.isDisabled());
    await w.dialog.getByText("Say it or type it to send.").waitFor();

    await w.dialog.getByRole("radio", { name: /^Idea/ }).click();
    const text = w.dialog.getByRole("textbox", { name: "What happened, or what you would like" });
    assert.equal(await text.getAttribute("placeholder"), "What would you like Vesk to do?");
    await text.fill("  Please add a dark pill.  \n");

    // Diagnostics keep the report back until they are there; a failure unticks them.
    const tick = w.dialog.getByRole("checkbox", { name: /Attach diagnostics/ });
    await tick.check();
    await w.page.waitForFunction(() => window.__fake.held.some((m) => m.cmd === "feedback_diagnostics"));
    await w.release("feedback_diagnostics", fail("no log"));
    await w.dialog.getByText("Could not collect the diagnostics.").waitFor();
    assert.equal(await tick.isChecked(), false);
    assert.ok((await w.logLines()).some((l) => l.level === 5 && l.message === "[feedback] diagnostics failed: no log"));
    await tick.check();
    await w.page.waitForFunction(() => window.__fake.held.some((m) => m.cmd === "feedback_diagnostics"));
    assert.ok(await send.isDisabled());
    await w.release("feedback_diagnostics", ok(k_diagnostics));
    await w.dialog.getByText("Vesk 1.10.18 · Debian 13 (x86_64) · x11 · last dictation d-42").waitFor();
    assert.ok(await send.isEnabled());
    await w.dialog.getByText("2 log lines").click();
    await w.dialog.getByText("[audio] mic ok").waitFor();

    // Two files picked at once: the first is refused, the second still goes in.
    await w.route({ feedback_draft_add: [fail("unsupported_type"), null] });
    await w.dialog.getByLabel("Files to attach").setInputFiles([
      { name: "tool.exe", mimeType: "application/octet-stream", buffer: Buffer.from("MZ") },
      { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("x".repeat(3000)) },
    ]);
    await w.dialog.getByRole("list", { name: "Attachments" }).getByText("3 KB · notes.txt").waitFor();
    assert.equal(await alertText(w), "Vesk can attach images, screen recordings, audio, PDFs and text files.");
    const added = await w.calls("feedback_draft_add");
    assert.deepEqual(added.map((m) => m.headers), [
      { "x-name": "tool.exe", "x-mime": "application/octet-stream", "x-role": "file", "x-duration-ms": "" },
      { "x-name": "notes.txt", "x-mime": "text/plain", "x-role": "file", "x-duration-ms": "" },
    ]);

    // A drop the core refused tells the user why.
    await w.event("feedback-draft-changed", ["too_large:25"]);
    await w.dialog.getByText("That file is over 25 MB. Try a shorter recording or a smaller file.").waitFor();

    await w.dialog.getByText(/^What we send: Idea · 23 characters · 1 file · diagnostics \(3 KB\)$/).waitFor();
    await shots(w, "form");

    await send.click();
    await w.dialog.getByText("The attachments are too large to send. Remove the biggest one and try again.").waitFor();
    assert.equal(await text.inputValue(), "  Please add a dark pill.  \n");
    assert.deepEqual(await w.draft(), ["file notes.txt"]);

    const unreadReads = (await w.calls("meetings_api")).length;
    await send.click();
    await w.dialog.getByText("Thanks, it's with us. We read every report and answer here.").waitFor();
    await w.dialog.getByText("#3f2a9c10").waitFor();
    const sent = (await w.calls("feedback_send")).map((m) => m.args);
    assert.deepEqual(sent[1], { kind: "idea", body: "Please add a dark pill.", diagnostics: k_diagnostics });
    // The header button hears of the new report.
    await w.page.waitForFunction((n) => window.__fake.posted.filter((m) => m.cmd === "meetings_api").length > n, unreadReads);
    assert.equal(await w.dialog.getByRole("tab", { name: "New report" }).getAttribute("aria-selected"), "true");
    await shots(w, "sent");

    // Sent, it closes without asking; the next report starts empty.
    await w.dialog.getByRole("button", { name: "Done" }).click();
    await w.dialog.waitFor({ state: "detached" });
    await open(w);
    assert.equal(await w.dialog.getByRole("textbox", { name: "What happened, or what you would like" }).inputValue(), "");
    await w.page.close();
  });

  test("a voice note is written down after the typed text; a silent one is taken out again", async () => {
    const w = await openFeedback({
      feedback_voice_level: ok({ elapsed_ms: 4200, level: 0.09 }),
      feedback_voice_stop: [ok({ id: "v1", silent: false, duration_ms: 4200 }), ok({ id: "v2", silent: true, duration_ms: 3000 })],
      feedback_transcribe: ok("The pill hides behind the dock."),
    }, ["feedback_voice_start"]);
    await open(w);
    const text = w.dialog.getByRole("textbox", { name: "What happened, or what you would like" });
    await text.fill("It flickers.  \n");

    await w.dialog.getByRole("button", { name: "Record a voice note" }).click();
    await w.dialog.getByText("Opening your microphone…").waitFor();
    assert.ok(await w.dialog.getByRole("button", { name: "Stop recording" }).isDisabled());
    await w.release("feedback_voice_start", ok(null));
    await w.dialog.getByText("Listening").waitFor();
    await w.dialog.getByRole("timer", { name: "Recording time" }).getByText("0:04 / 3:00").waitFor();
    await shots(w, "voice-recording");
    // The core's recording stands for the voice note once it stopped.
    await w.page.evaluate(() => window.__draft.push({ id: "v1", role: "voice", name: "voice-note.wav", mime: "audio/wav", bytes: 70_000, duration_ms: 4200, data: "" }));
    await w.dialog.getByRole("button", { name: "Stop recording" }).click();
    await w.dialog.getByText("We wrote down what you said below. Fix anything we misheard.").waitFor();
    assert.equal(await text.inputValue(), "It flickers.\n\nThe pill hides behind the dock.");
    assert.deepEqual((await w.calls("feedback_transcribe")).map((m) => m.args), [{ id: "v1" }]);
    await w.dialog.getByText("Your voice note", { exact: true }).waitFor();
    await w.dialog.getByText(/What we send: Bug · \d+ characters · voice note 0:04 \(69 KB\)/).waitFor();

    // Record again: this time the microphone heard nothing.
    await w.dialog.getByRole("button", { name: "Record again" }).click();
    await w.release("feedback_voice_start", ok(null));
    await w.page.evaluate(() => window.__draft.push({ id: "v2", role: "voice", name: "voice-note.wav", mime: "audio/wav", bytes: 50_000, duration_ms: 3000, data: "" }));
    await w.dialog.getByRole("button", { name: "Stop recording" }).click();
    await w.dialog
      .getByText(
        "We heard nothing from your microphone, so there is nothing to write down. Check which microphone Vesk uses (Settings → Audio) and record again, or type it.",
      )
      .waitFor();
    assert.deepEqual((await w.calls("feedback_draft_remove")).map((m) => m.args), [{ id: "v2" }]);
    assert.equal(await text.inputValue(), "It flickers.\n\nThe pill hides behind the dock.");
    assert.equal((await w.calls("feedback_transcribe")).length, 1);

    // A start the core refuses says why.
    await w.dialog.getByRole("button", { name: "Remove voice note" }).click();
    await w.dialog.getByRole("button", { name: "Record a voice note" }).click();
    await w.release("feedback_voice_start", fail("microphone"));
    await w.dialog.getByText("Vesk couldn't open your microphone. Check Settings → Audio, then try again.").waitFor();
    await w.page.close();
  });

  test("a draft with attachments asks before it is thrown away; six attachments close the tiles but a recording can be redone", async () => {
    const w = await openFeedback();
    await open(w);
    await w.dialog.getByRole("button", { name: /^Capture screen/ }).click();
    await w.dialog.getByRole("list", { name: "Attachments" }).getByText(/ · screenshot-1\.png$/).waitFor();
    const [shot] = await w.calls("feedback_draft_add");
    assert.equal(shot.headers["x-role"], "screenshot");
    assert.equal(shot.headers["x-mime"], "image/png");
    assert.equal(atob(shot.bytes).slice(1, 4), "PNG");
    await w.dialog.getByRole("button", { name: "Preview screenshot-1.png" }).click();
    const preview = w.page.getByRole("dialog", { name: "Preview of screenshot-1.png" });
    // The picture is decoded from the draft's bytes, not merely placed.
    await w.page.waitForFunction(() => document.querySelector(".vesk-fb-preview img")?.naturalWidth === 320);
    await w.page.keyboard.press("Escape");
    await preview.waitFor({ state: "detached" });

    // Escape and × ask first; keeping the draft is the answer at hand.
    await w.page.keyboard.press("Escape");
    const confirm = w.page.getByRole("alertdialog", { name: "Discard this report?" });
    await confirm.waitFor();
    // The question takes the focus once it is drawn, as a user sees it.
    await w.page.waitForFunction(() => document.activeElement?.textContent === "Keep editing");
    await shots(w, "discard", false);
    await confirm.getByRole("button", { name: "Keep editing" }).click();
    await w.dialog.getByRole("button", { name: "Preview screenshot-1.png" }).waitFor();

    const tile = (name) => w.dialog.getByRole("group", { name: "Add to the report" }).getByRole("button", { name: new RegExp(`^${name}`) });
    await w.page.evaluate(() => {
      for (let i = 2; i <= 5; i++) window.__draft.push({ id: `f${i}`, role: "file", name: `log-${i}.txt`, mime: "text/plain", bytes: 10, data: "" });
    });
    await w.event("feedback-draft-changed", []);
    await w.dialog.getByRole("button", { name: "Remove log-5.txt" }).waitFor();
    assert.ok(await tile("Capture screen").isEnabled());
    await w.page.evaluate(() => window.__draft.push({ id: "r1", role: "recording", name: "screen-recording.webm", mime: "video/webm", bytes: 10, duration_ms: 12_000, data: "" }));
    await w.event("feedback-draft-changed", []);
    await w.dialog.getByText("▶ 0:12").waitFor();
    assert.ok(await tile("Capture screen").isDisabled());
    assert.ok(await tile("Add file").isDisabled());
    assert.ok(await tile("Record again").isEnabled());
    await w.dialog.getByRole("button", { name: "Remove screen-recording.webm" }).click();
    await w.dialog.getByRole("button", { name: "Remove log-5.txt" }).click();
    await w.dialog.getByRole("button", { name: "Remove log-4.txt" }).waitFor();

    await w.dialog.getByRole("button", { name: "Close" }).click();
    await confirm.getByRole("button", { name: "Discard" }).click();
    await w.dialog.waitFor({ state: "detached" });
    assert.deepEqual(await w.draft(), []);
    const drops = (await w.calls("feedback_drops")).map((m) => m.args.enabled);
    assert.deepEqual(drops, [true, false]);
    assert.equal((await w.calls("feedback_record_cancel")).length, 1);

    // The core's request opens an empty form, which closes without asking.
    await w.event("navigate", "feedback");
    await w.dialog.waitFor();
    await w.page.keyboard.press("Escape");
    await w.dialog.waitFor({ state: "detached" });
    await w.page.close();
  });

  test("a screen recording runs in a bar at the top that leaves the window usable, and tells of a silent microphone", async () => {
    const w = await openFeedback();
    await open(w);
    const bar = w.page.getByRole("status", { name: "Screen recording" });
    const record = async (name) => {
      await w.dialog.getByRole("group", { name: "Add to the report" }).getByRole("button", { name: new RegExp(`^${name}`) }).click();
      await bar.waitFor();
    };

    await record("Record screen");
    // A second of recording has the microphone sampled a few times.
    await bar.getByText(/^0:0[1-9] \/ 1:00$/).waitFor();
    await bar.getByText("Recording your screen and voice").waitFor();
    const box = await w.dialog.boundingBox();
    assert.equal(box.y, 12);
    assert.equal(box.width, 520);
    assert.equal(await w.dialog.getAttribute("aria-modal"), null);
    // No backdrop: the header's settings button still takes a click.
    const settings = await w.page.getByRole("button", { name: "Settings" }).boundingBox();
    assert.equal(
      await w.page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("button")?.getAttribute("aria-label"), [settings.x + 5, settings.y + 5]),
      "Settings",
    );
    // Escape does not end a recording.
    await w.page.keyboard.press("Escape");
    await shots(w, "recording-bar", false);
    await bar.getByRole("button", { name: "Stop" }).click();
    await w.dialog.getByRole("button", { name: "Preview screen-recording.webm" }).waitFor();
    assert.equal(await w.dialog.getByRole("alert").count(), 0);
    const [added] = await w.calls("feedback_draft_add");
    assert.equal(added.headers["x-role"], "recording");
    assert.equal(added.headers["x-mime"], "video/webm");
    assert.ok(Number(added.headers["x-duration-ms"]) >= 1000);
    assert.ok(atob(added.bytes).length > 0);

    await w.page.evaluate(() => (window.__micGain = 0));
    await record("Record again");
    await bar.getByRole("button", { name: "Stop" }).click();
    await w.dialog.getByText("We heard nothing from your microphone, so the recording has picture but no voice.").waitFor();

    // Discarded, nothing is added and nothing is said.
    await w.dialog.getByRole("checkbox", { name: "Record my voice with the screen" }).uncheck();
    await record("Record again");
    await bar.getByText("Recording your screen", { exact: true }).waitFor();
    await bar.getByRole("button", { name: "Discard" }).click();
    await w.dialog.getByRole("tab", { name: "New report" }).waitFor();
    assert.equal((await w.calls("feedback_draft_add")).length, 2);
    assert.equal(await w.dialog.getByRole("alert").count(), 0);
    await w.page.close();
  });

  test("where the core takes screenshots, the dialog steps aside for its picture and the window stays; screen recording is shown as unavailable", async () => {
    const w = await openFeedback(
      { feedback_capabilities: ok({ screenshot: "native", recording: "unavailable", needs_permission: false, hint: null }) },
      ["feedback_capture_screen"],
    );
    await open(w);
    const tile = (name) => w.dialog.getByRole("group", { name: "Add to the report" }).getByRole("button", { name: new RegExp(`^${name}`) });
    assert.ok(await tile("Record screen").isDisabled());
    await tile("Record screen").getByText("Screen recording isn't available on this system.").waitFor();
    await tile("Capture screen").getByText("A picture of the whole screen").waitFor();
    assert.equal(await w.dialog.getByRole("checkbox", { name: "Record my voice with the screen" }).count(), 0);
    await tile("Record screen").scrollIntoViewIfNeeded();
    await shots(w, "native-capture", false);

    const steps = async () =>
      (await w.posted()).map((m) => m.cmd).filter((cmd) => ["plugin:window|hide", "feedback_capture_screen", "show_main_window_cmd"].includes(cmd));
    const capture = async () => {
      await tile("Capture screen").click();
      await w.page.waitForFunction(() => window.__fake.held.some((m) => m.cmd === "feedback_capture_screen"));
    };
    // The dialog is hidden before the core takes its picture and comes back
    // after; the window it sits in stays, since the picture may be about it.
    await capture();
    assert.deepEqual(await steps(), ["feedback_capture_screen"]);
    assert.equal(await w.dialog.isVisible(), false);
    assert.equal(await w.page.evaluate(() => getComputedStyle(document.querySelector(".vesk-fb-host")).visibility), "hidden");
    // The core names the picture and adds it to the draft itself.
    await w.page.evaluate(() => {
      const screen = document.createElement("canvas");
      screen.width = 320;
      screen.height = 200;
      const paint = screen.getContext("2d");
      paint.fillStyle = "#3a6ea5";
      paint.fillRect(0, 0, 320, 200);
      paint.fillStyle = "#f2c14e";
      paint.fillRect(40, 40, 120, 80);
      const data = screen.toDataURL("image/png").split(",")[1];
      window.__draft.push({ id: "s1", role: "screenshot", name: "screenshot-1.png", mime: "image/png", bytes: atob(data).length, data });
    });
    await w.release("feedback_capture_screen", ok({ id: "s1", role: "screenshot", name: "screenshot-1.png" }));
    await w.dialog.getByRole("button", { name: "Preview screenshot-1.png" }).waitFor();
    await w.page.waitForFunction(() => document.querySelector(".vesk-fb-attachments img")?.naturalWidth === 320);
    assert.deepEqual(await steps(), ["feedback_capture_screen"]);
    assert.equal(await w.dialog.isVisible(), true);
    assert.equal((await w.calls("feedback_draft_add")).length, 0);
    assert.equal(await w.dialog.getByRole("alert").count(), 0);
    await shots(w, "native-screenshot", false);

    // A screen the core cannot read says so, and the dialog still comes back.
    await capture();
    await w.release("feedback_capture_screen", fail("screenshot_failed: cannot open the X display"));
    await w.dialog.getByText("Vesk could not take a picture of the screen. Add a screenshot as a file instead.").waitFor();
    assert.deepEqual(await steps(), ["feedback_capture_screen", "feedback_capture_screen"]);
    assert.deepEqual(await w.draft(), ["screenshot screenshot-1.png"]);
    await w.page.close();
  });

  test("where the core records the screen, the bar drives the core's recording, which the core adds to the draft itself", async () => {
    const recordingItem = { id: "r1", role: "recording", name: "screen-recording.webm", mime: "video/webm", bytes: 2048, duration_ms: 3000, data: "" };
    const w = await openFeedback({
      feedback_capabilities: ok({ screenshot: "native", recording: "native", needs_permission: false, hint: null }),
      feedback_record_start: ok(null),
      feedback_record_status: ok({ recording: true, elapsed_ms: 1000 }),
      feedback_record_cancel: ok(null),
      feedback_record_stop: [
        ok({ ...recordingItem, silent: false }),
        ok({ ...recordingItem, silent: true }),
        fail("recording_failed: the display went away"),
      ],
    });
    await open(w);
    const bar = w.page.getByRole("status", { name: "Screen recording" });
    const tile = (name) => w.dialog.getByRole("group", { name: "Add to the report" }).getByRole("button", { name: new RegExp(`^${name}`) });
    const record = async (name) => {
      await tile(name).click();
      await bar.waitFor();
    };
    assert.ok(await tile("Record screen").isEnabled());
    await tile("Record screen").getByText("Up to 60 s, you stop it").waitFor();

    // The core is asked to record with the voice, and its state is followed.
    await record("Record screen");
    await bar.getByText("Recording your screen and voice").waitFor();
    assert.deepEqual((await w.calls("feedback_record_start")).map((m) => m.args), [{ withVoice: true }]);
    await w.page.waitForFunction(() => window.__fake.posted.filter((m) => m.cmd === "feedback_record_status").length >= 2);
    await shots(w, "native-recording-bar", false);
    // Stopped, the core has put the file into the draft: the page adds nothing.
    await w.page.evaluate((item) => window.__draft.push(item), recordingItem);
    await bar.getByRole("button", { name: "Stop" }).click();
    await w.dialog.getByRole("button", { name: "Preview screen-recording.webm" }).waitFor();
    assert.equal((await w.calls("feedback_record_stop")).length, 1);
    assert.equal((await w.calls("feedback_draft_add")).length, 0);
    assert.equal(await w.dialog.getByRole("alert").count(), 0);

    // A voice the core heard nothing of is said.
    await record("Record again");
    await bar.getByRole("button", { name: "Stop" }).click();
    await w.dialog.getByText("We heard nothing from your microphone, so the recording has picture but no voice.").waitFor();

    // A recording the core lost by itself ends the bar on its own, with the failure.
    await w.route({ feedback_record_status: ok({ recording: false, elapsed_ms: 1500 }) });
    await record("Record again");
    await w.dialog.getByText("That did not work. Try again in a moment.").waitFor();
    assert.equal((await w.calls("feedback_record_stop")).length, 3);

    // Discarded without the voice: the core drops it, nothing is said.
    await w.route({ feedback_record_status: ok({ recording: true, elapsed_ms: 500 }) });
    await w.dialog.getByRole("checkbox", { name: "Record my voice with the screen" }).uncheck();
    await record("Record again");
    await bar.getByText("Recording your screen", { exact: true }).waitFor();
    await bar.getByRole("button", { name: "Discard" }).click();
    await w.dialog.getByRole("tab", { name: "New report" }).waitFor();
    assert.deepEqual((await w.calls("feedback_record_start")).at(-1).args, { withVoice: false });
    assert.equal((await w.calls("feedback_record_cancel")).length, 1);
    assert.equal((await w.calls("feedback_record_stop")).length, 3);
    assert.equal(await w.dialog.getByRole("alert").count(), 0);

    // A core that refuses to start says so and no bar shows.
    await w.route({ feedback_record_start: fail("unavailable") });
    await tile("Record again").click();
    await w.dialog.getByText("Capturing the screen isn't available on this computer. Add a screenshot as a file instead.").waitFor();
    assert.equal(await bar.count(), 0);
    await w.page.close();
  });

  test("the reports tab lists earlier reports, opens one with its replies and sends an answer; the header counts unread replies", async () => {
    const created = "2026-12-01T09:30:00Z";
    const w = await openFeedback({
      "GET /feedback": ok({
        unread: 2,
        items: [
          { id: "9b1c77e2-aaaa", title: "Pill covers the dock", kind: "bug", state: "actioned", created_at: created, unread: true },
          { id: "41d0aa93-bbbb", title: "Dark pill", kind: "enhancement", state: "new", created_at: created, unread: false },
        ],
      }),
      "GET /feedback/9b1c77e2-aaaa": ok({
        id: "9b1c77e2-aaaa",
        title: "Pill covers the dock",
        kind: "bug",
        state: "actioned",
        created_at: created,
        body: "The pill sits on top of the dock.",
        attachments: [
          { filename: "voice-note.wav", content_type: "audio/wav" },
          { filename: "diagnostics.log", content_type: "text/plain" },
          { filename: "screenshot-1.png", content_type: "image/png" },
        ],
        outcome: "Fixed in 1.10.19.",
        comments: [
          { id: "c1", author_kind: "staff", author_label: "Mira from Vesk", created_at: created, body: "Thanks, we moved it." },
          { id: "c2", author_kind: "user", author_label: "Ada", created_at: created, body: "Works now." },
        ],
      }),
      "POST /feedback/9b1c77e2-aaaa/comments": [fail("offline"), ok({ id: "c3" })],
    });
    // The first count was asked before the fake service was there.
    await w.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const button = w.page.getByRole("button", { name: "Feedback, 2 new replies" });
    await button.waitFor();
    assert.equal(await button.getAttribute("title"), "Send feedback");
    await button.click();
    await w.dialog.getByRole("tab", { name: "Your reports" }).click();
    const reports = w.dialog.getByRole("list", { name: "Your reports" });
    const date = await w.page.evaluate((iso) => new Date(iso).toLocaleDateString(), created);
    await reports.getByText(`Bug · Done · ${date} · #9b1c77e2`).waitFor();
    await reports.getByText(`Enhancement · Sent · ${date} · #41d0aa93`).waitFor();
    assert.equal(await reports.getByText("New reply").count(), 1);
    await shots(w, "reports");

    await reports.getByRole("button", { name: /Pill covers the dock/ }).click();
    await w.dialog.getByText("Attached: your voice note, diagnostics, screenshot-1.png").waitFor();
    await w.dialog.getByText("Fixed in 1.10.19.").waitFor();
    assert.equal(await w.dialog.getByTitle("9b1c77e2-aaaa").textContent(), "#9b1c77e2");
    const replies = w.dialog.getByRole("list", { name: "Replies" }).getByRole("listitem");
    assert.match(await replies.nth(0).textContent(), /^Mira from Vesk · .+Thanks, we moved it\.$/);
    assert.match(await replies.nth(1).textContent(), /^You · .+Works now\.$/);
    await shots(w, "report");

    const reply = w.dialog.getByRole("textbox", { name: "Your reply" });
    const send = w.dialog.getByRole("button", { name: "Reply" });
    assert.ok(await send.isDisabled());
    await reply.fill("  Thank you!  ");
    await send.click();
    await w.dialog.getByText("You seem to be offline. Your text is still here; try again.").waitFor();
    assert.equal(await reply.inputValue(), "  Thank you!  ");
    await send.click();
    await w.page.waitForFunction(() => window.__fake.posted.filter((m) => m.args?.path === "/feedback/9b1c77e2-aaaa").length === 2);
    assert.equal(await reply.inputValue(), "");
    const posts = (await w.calls("meetings_api")).filter((m) => m.args.method === "POST").map((m) => m.args.body);
    assert.deepEqual(posts, [{ body: "Thank you!" }, { body: "Thank you!" }]);

    // Back to the list, which is read again; the form kept its place meanwhile.
    await w.dialog.getByRole("button", { name: "← Your reports" }).click();
    await reports.waitFor();
    await w.dialog.getByRole("tab", { name: "New report" }).click();
    await w.dialog.getByRole("radio", { name: /^Bug/ }).waitFor();
    await w.page.close();
  });
});
