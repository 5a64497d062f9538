// The feedback dialog of the main window against the fake shell: a report sent
// with diagnostics and files, the voice note, closing with a draft, the screen
// recording bar, and the earlier reports with their replies.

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
  log_lines: ["[ui] started", "[audio] mic ok"],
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
});
