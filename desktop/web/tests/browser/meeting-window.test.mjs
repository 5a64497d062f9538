// The meeting window against the fake shell: the running meeting it takes from
// the list or the recorder, its clock, levels, controls and notices, the hand-over
// to the main window when the recording stops, and the transcript poll, whose
// clock the test drives instead of waiting.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, useBrowser } from "./harness.mjs";

useBrowser();

const ok = (value) => ({ ok: true, value });
// A fixed morning, so that clocks and wall times come out the same on every run.
const k_start = Date.UTC(2026, 11, 16, 9, 0, 0);
const k_mics = {
  devices: [
    { id: "usb-1", name: "USB Mic", default: false },
    { id: "builtin", name: "Built-in Microphone", default: true },
  ],
  status: { chosen: null, active: "USB Mic", fell_back: false },
};

function answers(extra = {}) {
  return {
    get_theme: ok("day"),
    meeting_list_local: ok([]),
    meeting_cache_load: ok([]),
    meeting_setup_status: ok({ enabled: true, language: "auto", spoken_languages: ["de"] }),
    audio_inputs: ok(k_mics),
    // The service of the fake core has no meetings feature unless a test routes the transcript.
    meetings_api: { ok: false, error: "http_404 not_found" },
    ...extra,
  };
}

const calls = async (w, cmd) => (await w.posted()).filter((m) => m.cmd === cmd).map((m) => m.args);

/**
 * Opens the meeting window, then stops the page's clock: from here on time only
 * moves through `w.run`, and every answer of the fake core comes at the time of
 * its call. Transcript requests are answered from `w.transcript` (a queue, then
 * `fallback`) and recorded with their time.
 */
async function openMeetingWindow({ extra = {}, storage = {}, ready = (w) => w.page.getByText("No meeting is being recorded.").waitFor() } = {}) {
  const w = await openWindow({ label: "meeting", clock: k_start, answers: answers(extra) });
  await w.page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await ready(w);
  // The pages of this file share one local storage: each window starts from only what it is given.
  await w.page.evaluate((items) => {
    localStorage.clear();
    for (const [key, value] of Object.entries(items)) localStorage.setItem(key, JSON.stringify(value));
  }, storage);
  await w.page.evaluate(() => {
    const transport = window.__VESK_TRANSPORT__;
    const post = transport.post.bind(transport);
    window.__transcript = { calls: [], answered: [], queue: [], fallback: { ok: false, error: "http_404 not_found" } };
    transport.post = (text) => {
      const message = JSON.parse(text);
      if (message.cmd !== "meetings_api" || !String(message.args?.path).includes("/transcript")) return post(text);
      const t = window.__transcript;
      t.calls.push({ at: Date.now(), path: message.args.path });
      window.__fake.posted.push(message);
      const answer = JSON.stringify({ type: "answer", id: message.id, ...(t.queue.shift() ?? t.fallback) });
      setTimeout(() => {
        t.answered.push(Date.now());
        window.__VESK_RECEIVE__(answer);
      }, 0);
    };
  });
  const now = await w.page.evaluate(() => Date.now());
  await w.page.clock.pauseAt(now + 500);
  // Long enough for answers (a timer of 0 ms is due a tick later) and for the
  // effects that run after the next frame.
  w.run = (ms = 50) => w.page.clock.runFor(ms);
  w.say = async (event, payload) => {
    await w.event(event, payload);
    await w.run();
  };
  w.transcriptCalls = () => w.page.evaluate(() => window.__transcript.calls);
  w.transcriptAnswered = () => w.page.evaluate(() => window.__transcript.answered);
  w.clockText = (ms) => w.page.evaluate((t) => new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(t), ms);
  w.answerTranscript = (...answers) => w.page.evaluate((a) => window.__transcript.queue.push(...a), answers);
  w.transcriptFallback = (answer) => w.page.evaluate((a) => (window.__transcript.fallback = a), answer);
  w.stored = (key) => w.page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "null"), key);
  return w;
}

const state = (id, extra = {}) => ({
  id,
  state: "recording",
  title: "Weekly sync",
  kind: "call",
  elapsed_ms: 65_000,
  started_ms: k_start - 65_000,
  warnings: [],
  ...extra,
});

const chunk = (channel, seq, start_ms, text, extra = {}) => ({
  channel,
  seq,
  start_ms,
  // Wall-clock time since the start: the same as the recording time while nothing was paused.
  wall_ms: start_ms,
  duration_ms: 30_000,
  language: "en",
  status: "done",
  text,
  turns: [],
  ...extra,
});
const transcript = (chunks, cursor, progress = { pending: false }) => ok({ chunks, cursor, progress });
const lineTexts = (w) =>
  w.page.getByRole("region", { name: "Transcript" }).locator(".mt-line").evaluateAll((rows) => rows.map((r) => r.innerText.replace(/\s+/g, " ").trim()));

async function screenshot(w, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await w.page.screenshot({ path: path.join(artifacts, `${name}.png`) });
}

describe("a recording call", () => {
  test("is taken from the list with its stored notes; levels, clock and title follow it", async () => {
    const listed = {
      id: "m-listed",
      title: "Weekly sync",
      kind: "call",
      started_ms: k_start - 65_000,
      ended_ms: null,
      status: "recording",
      duration_ms: 0,
      upload: "pending",
    };
    // Notes stored by an earlier page of this window are shown again.
    const earlier = await openWindow({ label: "meeting", answers: answers(), clock: k_start });
    await earlier.page.evaluate(() =>
      localStorage.setItem("vesk.meetings.m.m-listed", JSON.stringify({ own_notes: [{ at_ms: 5_000, text: "Budget first" }] })),
    );
    await earlier.page.close();
    const w = await openWindow({ label: "meeting", answers: answers({ meeting_list_local: ok([listed]) }), clock: k_start });
    const bar = w.page.getByRole("toolbar", { name: "Meeting" });
    await bar.waitFor();
    await w.page.getByText("Budget first").waitFor();
    const now = await w.page.evaluate(() => Date.now());
    await w.page.clock.pauseAt(now + 500);

    await w.event("meeting-levels", { id: "m-listed", me: 0.3, them: 0.0005 });
    await w.page.clock.runFor(50);
    await bar.getByRole("meter", { name: "Me: speaking" }).waitFor();
    const them = bar.getByRole("meter", { name: "Them: quiet" });
    assert.equal(await them.getAttribute("aria-valuenow"), "0");
    assert.equal(await bar.getByRole("meter", { name: "Me: speaking" }).getAttribute("aria-valuenow"), "83");
    assert.equal(await bar.getByText("Mic: USB Mic").getAttribute("title"), "Microphone (Settings → General → Audio)");

    const timer = bar.getByRole("timer");
    const before = await timer.getAttribute("aria-label");
    assert.match(before, /^Recording, 1:0\d$/);
    await w.page.clock.runFor(10_000);
    const seconds = Number(before.slice(-2)) + 10;
    await bar.getByRole("timer", { name: `Recording, 1:${seconds}` }).waitFor();
    assert.equal(await timer.innerText(), `REC 1:${seconds}`);
    assert.equal(await w.page.evaluate(() => document.title), "● REC · Weekly sync");
    assert.ok((await calls(w, "plugin:window|set_title")).some((a) => a.title === "● REC · Weekly sync"));
    assert.deepEqual((await calls(w, "meeting_setup_status")).length, 1);
    assert.equal(await bar.getByRole("combobox", { name: "Meeting language" }).inputValue(), "auto");

    // A note is stamped with the recording time and the whole list is stored.
    const field = w.page.getByRole("textbox", { name: "Add a note" });
    await field.fill("   ");
    await field.press("Enter");
    await field.fill("Ask about the launch date");
    await field.press("Enter");
    await w.page.clock.runFor(50);
    assert.equal(await field.inputValue(), "");
    const stored = await w.page.evaluate(() => JSON.parse(localStorage.getItem("vesk.meetings.m.m-listed")));
    assert.deepEqual(stored.own_notes.map((n) => n.text), ["Budget first", "Ask about the launch date"]);
    assert.ok(stored.own_notes[1].at_ms >= 75_000 && stored.own_notes[1].at_ms < 80_000);
    assert.deepEqual(await w.logLines(), []);
    await w.page.close();
  });

  test("pause, resume and end post their commands; a stopping recorder hands over to the main window", async () => {
    const w = await openMeetingWindow();
    await w.say("meeting-state", state("m-ctl"));
    const bar = w.page.getByRole("toolbar", { name: "Meeting" });
    await bar.getByRole("button", { name: "Pause" }).click();
    await w.run();
    assert.equal((await calls(w, "meeting_pause")).length, 1);
    // The buttons change with the recorder's state, not with the click.
    await bar.getByRole("button", { name: "Pause" }).waitFor();

    await w.say("meeting-levels", { id: "m-ctl", me: 0.5, them: 0.5 });
    await w.say("meeting-state", state("m-ctl", { state: "paused", elapsed_ms: 70_000 }));
    await bar.getByRole("button", { name: "Resume" }).click();
    await w.run(5_000);
    assert.equal((await calls(w, "meeting_resume")).length, 1);
    assert.equal(await bar.getByRole("timer").innerText(), "PAUSED 1:10");
    assert.equal(await bar.getByRole("timer").getAttribute("aria-label"), "Paused, 1:10");
    await bar.getByRole("meter", { name: "Me: quiet" }).waitFor();
    assert.equal(await bar.getByRole("meter", { name: "Them: quiet" }).getAttribute("aria-valuenow"), "0");
    assert.equal(await w.page.evaluate(() => document.title), "Paused · Weekly sync");

    await bar.getByRole("button", { name: "End" }).click();
    await w.run();
    assert.deepEqual(await calls(w, "meeting_stop"), [{ id: "m-ctl" }]);

    // Another meeting's end is none of this window's business.
    await w.say("meeting-state", { id: "m-other", state: "stopped" });
    await bar.waitFor();
    await w.say("meeting-state", state("m-ctl", { state: "stopping" }));
    await w.run();
    await w.page.getByText("No meeting is being recorded.").waitFor();
    const posted = (await w.posted()).map((m) => m.cmd);
    const hide = posted.indexOf("meeting_window_hide");
    assert.ok(hide >= 0 && hide < posted.indexOf("show_main_window_cmd"));
    assert.deepEqual(await calls(w, "show_main_window_cmd"), [{ nav: "meetings:m-ctl" }]);
    await w.page.waitForFunction(() => document.title === "Meeting");
    await w.page.close();
  });
  test("a recording resumed under its old id keeps the notes typed before", async () => {
    const key = "vesk.meetings.m.m-resumed";
    const w = await openMeetingWindow({ storage: { [key]: { own_notes: [{ at_ms: 1_000, text: "Before the crash" }] } } });
    await w.say("meeting-state", state("m-resumed"));
    await w.page.getByText("Before the crash").waitFor();
    const field = w.page.getByRole("textbox", { name: "Add a note" });
    await field.fill("After it");
    await field.press("Enter");
    await w.run();
    assert.deepEqual((await w.stored(key)).own_notes.map((n) => n.text), ["Before the crash", "After it"]);
    await w.page.close();
  });
});

describe("the transcript", () => {
  test("rate-limited polls wait 4, 8 and 16 s, then the retry-after when it is longer", async () => {
    const w = await openMeetingWindow();
    await w.transcriptFallback({ ok: false, error: "http_429" });
    await w.answerTranscript(
      { ok: false, error: "http_429" },
      { ok: false, error: "http_429" },
      { ok: false, error: "http_429" },
      { ok: false, error: "http_429 retry_after=45" },
    );
    await w.say("meeting-state", state("m-429"));
    await w.run(110_000);

    // Each wait runs from the answer that asked for it to the next request.
    const asked = (await w.transcriptCalls()).map((c) => c.at);
    const answered = await w.transcriptAnswered();
    assert.deepEqual(asked.slice(1, 6).map((t, i) => t - answered[i]), [4_000, 8_000, 16_000, 45_000, 30_000]);
    assert.deepEqual(await w.logLines(), []);
    await w.page.close();
  });

  test("without the transcript feature it is starting for a minute, then written after the meeting", async () => {
    const w = await openMeetingWindow();
    await w.say("meeting-state", state("m-absent"));
    const pane = w.page.getByRole("region", { name: "Transcript" });
    await w.run(58_000);
    await pane.getByText("starting · Me and Them").waitFor();
    await pane.getByText("The first lines arrive a few seconds after people start talking.").waitFor();
    await w.run(4_000);
    await pane.getByText("after the meeting", { exact: true }).waitFor();
    await pane.getByText("The transcript is written after the meeting for now. Your recording is safe on this computer.").waitFor();
    assert.deepEqual(await w.logLines(), []);
    await w.page.close();
  });

  test("a re-sent chunk replaces its lines and a dropped one removes them; other failures say late", async () => {
    const w = await openMeetingWindow();
    await w.answerTranscript(
      transcript(
        [
          chunk("me", 1, 0, "Hello all", { turns: [[0, null, "Hello all"], [4_000, null, "shall we start"]] }),
          chunk("them", 1, 2_000, "Hi there"),
          chunk("them", 2, 30_000, "Budget is fine"),
        ],
        "c1",
        { pending: true, lag_ms: 12_400 },
      ),
      transcript([chunk("me", 1, 0, "Hello everyone"), chunk("them", 2, 30_000, "")], "c2"),
      { ok: false, error: "offline" },
    );
    await w.say("meeting-state", state("m-lines"));
    const pane = w.page.getByRole("region", { name: "Transcript" });
    await pane.getByText("about 12 s behind · Me and Them").waitFor();
    // The meeting started at 8:58:55: the lines of its first seconds fall in that minute, the one at 30 s in the next.
    const [before, at] = [await w.clockText(k_start - 65_000), await w.clockText(k_start - 35_000)];
    assert.deepEqual(await lineTexts(w), [
      `Me ${before} · EN Hello all`,
      `Them ${before} · EN Hi there`,
      `Me ${before} · EN shall we start`,
      `Them ${at} · EN Budget is fine`,
    ]);
    await w.run(2_000);
    await pane.getByText("up to date · Me and Them").waitFor();
    assert.deepEqual(await lineTexts(w), [`Me ${before} · EN Hello everyone`, `Them ${before} · EN Hi there`]);
    assert.deepEqual((await w.transcriptCalls()).map((c) => c.path), [
      "/meetings/m-lines/transcript",
      "/meetings/m-lines/transcript?since=c1",
    ]);
    await w.run(2_000);
    await pane.getByText("after the meeting", { exact: true }).waitFor();
    assert.equal((await lineTexts(w)).length, 2);
    assert.deepEqual(await w.logLines().then((lines) => lines.map((l) => [l.level, l.message])), [
      [5, "[meetings] transcript failed: offline"],
    ]);
    await w.page.close();
  });
});

const k_consent_key = "vesk.meetings.consent";
const consentRecord = (extra = {}) => ({ version: "2026-10-06", at: k_start - 86_400_000, note: "", remind: true, ...extra });

describe("consent and kinds", () => {
  test("an in-person meeting shows one level for the room and offers no chat note", async () => {
    const w = await openMeetingWindow();
    await w.say("meeting-state", state("m-room", { kind: "in_person", warnings: ["me_silent"] }));
    const bar = w.page.getByRole("toolbar", { name: "Meeting" });
    assert.deepEqual(await bar.getByRole("meter").evaluateAll((ms) => ms.map((m) => m.getAttribute("aria-label"))), [
      "Room: no sound",
    ]);
    await bar.getByText("no sound", { exact: true }).waitFor();
    const ask = w.page.getByRole("region", { name: "Ask for consent" });
    await ask.getByRole("button", { name: "Say it" }).waitFor();
    assert.equal(await ask.getByRole("button", { name: "Copy note for the chat" }).count(), 0);
    await w.page.getByRole("alert").getByText("Vesk can't hear you on USB Mic. Choose another microphone in Settings → General → Audio.").waitFor();
    await w.page.getByText("starting · the room").waitFor();
    await w.page.getByText("Recording on this computer · the room, microphone only").waitFor();
    await w.page.close();
  });

  test("the reminder switched off in the consent record shows no consent strip", async () => {
    const w = await openMeetingWindow({ storage: { [k_consent_key]: consentRecord({ remind: false }) } });
    await w.say("meeting-state", state("m-quiet"));
    await w.page.getByRole("toolbar", { name: "Meeting" }).waitFor();
    assert.equal(await w.page.getByText("Tell people you're taking notes.").count(), 0);
    await w.page.close();
  });

  test("saying it, copying the note and dismissing: what is given is shown and stored for the meeting", async () => {
    const w = await openMeetingWindow({ storage: { [k_consent_key]: consentRecord({ note: "Notes are on, say stop if not." }) } });
    const at = await w.clockText(await w.page.evaluate(() => Date.now()));

    await w.say("meeting-state", state("m-said"));
    await w.page.getByRole("region", { name: "Ask for consent" }).getByRole("button", { name: "Say it" }).click();
    const sayIt = w.page.getByRole("region", { name: "Say it" });
    await sayIt.getByText(
      "“Before we start: I'm taking notes with Vesk. It records this call on my computer. Is everyone okay with that?”",
    ).waitFor();
    await sayIt.getByRole("button", { name: "Done, I said it" }).click();
    await w.run();
    await w.page.getByText(`You told everyone at ${at}.`).waitFor();
    assert.equal((await w.stored("vesk.meetings.m.m-said")).consent.kind, "said");

    // A new meeting asks again; the chat note is the one chosen in the introduction.
    await w.say("meeting-state", state("m-note"));
    await w.page.getByRole("button", { name: "Copy note for the chat" }).click();
    await w.run();
    await w.page.getByText(`Consent note copied at ${at}. Paste it in the meeting chat.`).waitFor();
    assert.equal(await w.page.evaluate(() => navigator.clipboard.readText()), "Notes are on, say stop if not.");
    assert.equal((await w.stored("vesk.meetings.m.m-note")).consent.kind, "note");

    await w.say("meeting-state", state("m-self"));
    await w.page.getByRole("button", { name: "Dismiss" }).click();
    await w.run();
    assert.equal(await w.page.getByText("Tell people you're taking notes.").count(), 0);
    assert.equal(await w.stored("vesk.meetings.m.m-self"), null);
    assert.deepEqual(await w.logLines(), []);
    await w.page.close();
  });
});

describe("notices", () => {
  test("we can't hear you offers the system default microphone, and switching to it closes the notice", async () => {
    const w = await openMeetingWindow();
    await w.say("meeting-state", state("m-unheard", { warnings: ["me_unheard"] }));
    const alert = w.page.getByRole("alert");
    await alert.getByText("We can't hear you — Vesk is using USB Mic.", { exact: true }).waitFor();
    await alert.getByRole("button", { name: "Switch to Built-in Microphone" }).click();
    await w.run();
    assert.deepEqual(await calls(w, "set_audio_input"), [{ id: null }]);
    assert.equal(await alert.count(), 0);

    // Once the default records, there is nothing to switch to; the warning coming back asks again.
    const builtin = { ...k_mics, status: { chosen: null, active: "Built-in Microphone", fell_back: false } };
    await w.page.evaluate((a) => (window.__fake.answers.audio_inputs = { ok: true, value: a }), builtin);
    await w.say("meeting-state", state("m-unheard"));
    await w.say("meeting-state", state("m-unheard", { warnings: ["me_unheard"] }));
    await alert
      .getByText(
        "We can't hear you — Vesk is using Built-in Microphone. Speak into it, or choose another in Settings → General → Audio.",
      )
      .waitFor();
    await alert.getByRole("button", { name: "I'm just listening" }).click();
    await w.run();
    assert.equal(await alert.count(), 0);

    // Without a consent record of its own the window copies the English chat note.
    await w.page.getByRole("button", { name: "Copy note for the chat" }).click();
    await w.run();
    assert.match(await w.page.evaluate(() => navigator.clipboard.readText()), /^Hi all, I'm taking notes with Vesk: /);
    await w.page.close();
  });

  test("the recorder's other warnings each bring their notice; ending from one stops this meeting", async () => {
    const w = await openMeetingWindow({ storage: { [k_consent_key]: consentRecord({ remind: false }) } });
    await w.say(
      "meeting-state",
      state("m-warn", { warnings: ["system_audio_denied", "call_seems_over", "max_length_soon"] }),
    );
    for (const text of [
      "System audio permission was turned off: Vesk records only your side. Turn it back on in System Settings.",
      "The call seems over. End the notes?",
      "Meetings stop at 4 hours. This one ends by itself in 15 minutes.",
    ]) {
      await w.page.getByText(text).waitFor();
    }
    await w.page.getByRole("button", { name: "End notes" }).click();
    await w.run();
    assert.deepEqual(await calls(w, "meeting_stop"), [{ id: "m-warn" }]);
    await w.say("meeting-state", state("m-warn"));
    assert.equal(await w.page.locator(".mt-strip").count(), 0);
    await w.page.close();
  });

  test("the transcript follows new lines only while it is scrolled to the bottom", async () => {
    const many = (from, n) => Array.from({ length: n }, (_, k) => chunk("them", from + k, (from + k) * 30_000, `Line ${from + k}`));
    const w = await openMeetingWindow();
    await w.answerTranscript(transcript(many(1, 30), "c1"), transcript(many(31, 5), "c2"), transcript(many(36, 5), "c3"));
    await w.say("meeting-state", state("m-scroll"));
    const pad = w.page.getByRole("region", { name: "Transcript" }).locator(".mt-pad");
    const fromBottom = () => pad.evaluate((e) => e.scrollHeight - e.scrollTop - e.clientHeight);
    await pad.getByText(/ Line 30$/).waitFor();
    assert.ok((await fromBottom()) < 1);
    await w.run(2_000);
    await pad.getByText(/ Line 35$/).waitFor();
    assert.ok((await fromBottom()) < 1);

    await pad.evaluate((e) => (e.scrollTop = 100));
    await w.run();
    const top = await pad.evaluate((e) => e.scrollTop);
    await w.run(2_000);
    await pad.getByText(/ Line 40$/).waitFor();
    assert.equal(await pad.evaluate((e) => e.scrollTop), top);
    await w.page.close();
  });

  test("the recording window by day and by night, and the empty one", async () => {
    for (const theme of ["day", "night"]) {
      const w = await openMeetingWindow({
        extra: {
          get_theme: ok(theme),
          audio_inputs: ok({ ...k_mics, status: { chosen: "usb-2", active: "Built-in Microphone", fell_back: true } }),
        },
      });
      await w.page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await screenshot(w, `meeting-window-empty-${theme}`);
      await w.answerTranscript(
        transcript(
          [
            chunk("me", 1, 0, "Shall we start with the budget?"),
            chunk("them", 1, 3_000, "Yes", { turns: [[0, 1, "Yes, the numbers came in on Friday."], [9_000, 2, "I have questions about travel."]] }),
            chunk("me", 2, 30_000, "", { status: "failed" }),
            chunk("them", 2, 31_000, "Travel is down twelve percent.", { language: "de" }),
          ],
          "c1",
          { pending: true, lag_ms: 8_000 },
        ),
      );
      await w.say("meeting-state", state(`m-shot-${theme}`, { warnings: ["them_silent"] }));
      await w.say("meeting-upload", { state: "offline", pending: 2 });
      await w.say("meeting-levels", { id: `m-shot-${theme}`, me: 0.2, them: 0 });
      await w.say("meeting-levels", { id: `m-shot-${theme}`, me: 0.05, them: 0 });
      await w.say("meeting-levels", { id: `m-shot-${theme}`, me: 0.4, them: 0 });
      const field = w.page.getByRole("textbox", { name: "Add a note" });
      await field.fill("Budget: ask for the travel numbers");
      await field.press("Enter");
      await w.run(1_000);
      await w.page.getByText("Travel is down twelve percent.").waitFor();
      await w.page.getByRole("alert").getByText("Vesk can't hear them. Is your sound going to a Bluetooth headset or another output?").waitFor();
      await w.page.getByText("usb-2 isn't connected. Vesk uses the system default (Built-in Microphone) until it's back.").waitFor();
      await w.page.getByText("Offline: 2 meetings wait to be sent. Recordings are safe on this computer.").waitFor();
      assert.ok((await lineTexts(w)).some((text) => text.endsWith("· this part could not be transcribed")));
      // Numbered speakers of a call take the other side's colour.
      const chips = await w.page
        .getByRole("region", { name: "Transcript" })
        .locator(".mt-chip")
        .evaluateAll((cs) => cs.map((c) => `${c.textContent}/${c.classList.contains("me") ? "me" : "them"}`));
      assert.deepEqual(chips, ["Me/me", "Speaker 1/them", "Speaker 2/them", "Them/them"]);
      await screenshot(w, `meeting-window-${theme}`);
      await w.page.close();
    }
  });
});
