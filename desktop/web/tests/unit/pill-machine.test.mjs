import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { coreOver } from "../../src/core/channel.ts";
import { PillMachine } from "../../src/pill/machine.ts";
import { MeterPainter } from "../../src/pill/meter.ts";

// A clock that only moves when the test says so; intervals re-arm themselves.
function manualScheduler() {
  let now = 1_000;
  let nextId = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimeout(fn, ms) {
      const id = nextId++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout: (id) => timers.delete(id),
    setInterval(fn, ms) {
      const id = nextId++;
      timers.set(id, { at: now + ms, fn, every: ms });
      return id;
    },
    clearInterval: (id) => timers.delete(id),
    pending: () => timers.size,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due;
        for (const [id, timer] of timers) if (timer.at <= end && (due === undefined || timer.at < due[1].at)) due = [id, timer];
        if (due === undefined) break;
        const [id, timer] = due;
        now = timer.at;
        if (timer.every !== undefined) timer.at += timer.every;
        else timers.delete(id);
        timer.fn();
      }
      now = end;
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

// The pill with fake ports: `answers` maps a command to a value, a function of the
// arguments, or { reject } for a refused call; get_pill_state answers "idle" by default.
async function mountPill(answers = {}) {
  const scheduler = manualScheduler();
  const handlers = new Map();
  const calls = [];
  const emitted = [];
  const logs = [];
  const table = { get_pill_state: "idle", ...answers };
  const wire = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const answer = table[cmd];
      if (answer !== null && typeof answer === "object" && "reject" in answer) return Promise.reject(answer.reject);
      return Promise.resolve(typeof answer === "function" ? answer(args) : (answer ?? null));
    },
    listen(event, handler) {
      handlers.set(event, handler);
      return Promise.resolve(() => handlers.delete(event));
    },
    emit(event, payload) {
      emitted.push({ event, payload });
      return Promise.resolve();
    },
  };
  const ports = {
    core: coreOver(wire),
    log: (message) => logs.push(message),
    scheduler,
    signals: new EventTarget(),
  };
  const machine = new PillMachine(ports);
  const heights = [];
  machine.setMeterSink((h) => heights.push(h));
  machine.start();
  await settle();
  const p = {
    machine,
    table,
    calls,
    emitted,
    logs,
    heights,
    scheduler,
    handlers,
    view: () => machine.view(),
    status: () => machine.view().status,
    calledWith: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    clearCalls: () => calls.splice(0),
    async fire(event, payload) {
      const handler = handlers.get(event);
      assert.ok(handler, `not listening to ${event}`);
      handler(payload);
      await settle();
    },
    async advance(ms) {
      scheduler.advance(ms);
      await settle();
    },
    async click() {
      machine.click();
      await settle();
    },
  };
  return p;
}

async function recordAndProcess(p) {
  await p.fire("recording-started");
  await p.fire("recording-processing");
}

describe("dictation results", () => {
  test("a transcript of zero words returns the pill to the compact dot at once", async () => {
    const p = await mountPill();
    await recordAndProcess(p);
    p.clearCalls();
    await p.fire("transcription-complete", "   ");
    assert.equal(p.status(), "idle");
    assert.deepEqual(p.calledWith("set_overlay_compact"), [{ compact: true }]);
  });

  test("a pasted result shows pasted · 12 words for 1.2 s, then idle", async () => {
    const p = await mountPill();
    await recordAndProcess(p);
    await p.fire("transcription-complete", "one two three four five six seven eight nine ten eleven twelve");
    assert.equal(p.status(), "processing", "waits for the paste outcome");
    await p.fire("paste-result", { outcome: "pasted", words: 12 });
    assert.deepEqual([p.status(), p.view().pasted, p.view().wordCount], ["done", true, 12]);
    assert.ok(p.logs.includes("[overlay] paste-result pasted"));
    await p.advance(1199);
    assert.equal(p.status(), "done");
    await p.advance(1);
    assert.equal(p.status(), "idle");
    // The 3 s fallback was cancelled by the outcome: nothing comes back later.
    await p.advance(5000);
    assert.equal(p.status(), "idle");
  });

  test("without a paste outcome the result shows as sent after 3 s", async () => {
    const p = await mountPill();
    await recordAndProcess(p);
    await p.fire("transcription-complete", "hello there world");
    await p.advance(2999);
    assert.equal(p.status(), "processing");
    await p.advance(1);
    assert.deepEqual([p.status(), p.view().pasted, p.view().wordCount], ["done", false, 3]);
    await p.advance(1200);
    assert.equal(p.status(), "idle");
  });

  test("a paste outcome that nobody waited for changes nothing unless it is nowhere", async () => {
    const p = await mountPill();
    await p.fire("paste-result", { outcome: "pasted", words: 4 });
    assert.equal(p.status(), "idle");
    await p.fire("paste-result", { outcome: "nowhere", words: 4 });
    assert.deepEqual([p.status(), p.view().errorKind], ["error", "nowhere"]);
  });

  test("nowhere to paste shows for 6 s and a click only dismisses it", async () => {
    const p = await mountPill();
    await recordAndProcess(p);
    await p.fire("transcription-complete", "some words");
    await p.fire("paste-result", { outcome: "nowhere", words: 2 });
    assert.deepEqual([p.status(), p.view().errorKind], ["error", "nowhere"]);
    await p.advance(5999);
    assert.equal(p.status(), "error");
    await p.advance(1);
    assert.equal(p.status(), "idle");

    await p.fire("paste-result", { outcome: "nowhere", words: 2 });
    p.clearCalls();
    await p.click();
    assert.equal(p.status(), "idle");
    assert.deepEqual(p.calledWith("show_main_window_cmd"), []);
  });

  test("rewrite, unchanged and too-short each last their own time", async () => {
    const cases = [
      ["rewrite-applied", "rewritten", 8000],
      ["rewrite-unchanged", "unchanged", 2500],
      ["recording-too-short", "too-short", 1600],
    ];
    for (const [event, status, ms] of cases) {
      const p = await mountPill();
      await p.fire(event);
      assert.equal(p.status(), status, event);
      await p.advance(ms - 1);
      assert.equal(p.status(), status, event);
      await p.advance(1);
      assert.equal(p.status(), "idle", event);
    }
  });

  test("silence and cancel show their error for 2.5 s", async () => {
    for (const [payload, kind] of [["cancelled", "cancelled"], ["no_speech", "silent"], [undefined, "silent"]]) {
      const p = await mountPill();
      await recordAndProcess(p);
      await p.fire("transcription-silenced", payload);
      assert.deepEqual([p.status(), p.view().errorKind], ["error", kind], String(payload));
      await p.advance(2500);
      assert.equal(p.status(), "idle");
    }
  });
});

describe("recording errors", () => {
  // message, kind, how long it shows (null: until clicked), what a click opens (null: nothing)
  const cases = [
    ["No internet connection. The recording is saved and is sent again when you are back online.", "network", null, { nav: "settings:hotkey" }],
    ["The request timed out", "timeout", null, { nav: "settings:hotkey" }],
    ["You have used your free words for this month", "quota", null, { nav: "settings:account" }],
    ["Vesk needs accessibility access", "access", null, {}],
    ["Allow typing in the system dialog, then press Ctrl+V", "consent", 6000, null],
    ["Typing wasn't allowed; the text is copied", "refused", 6000, null],
    ["The text is on the clipboard", "nowhere", 6000, null],
    ["Microphone could not be opened", "mic", 2500, { nav: "settings:hotkey" }],
    ["Server error (500)", "server", 2500, { nav: "settings:hotkey" }],
    ["kaboom", "other", 2500, { nav: "settings:hotkey" }],
  ];
  for (const [message, kind, lasts, opens] of cases) {
    test(`${kind}: ${lasts === null ? "stays until clicked" : `${lasts} ms`}`, async () => {
      const p = await mountPill();
      await recordAndProcess(p);
      await p.fire("recording-error", message);
      assert.deepEqual([p.status(), p.view().errorKind], ["error", kind]);
      if (lasts === null) {
        await p.advance(600_000);
        assert.equal(p.status(), "error");
      } else {
        await p.advance(lasts - 1);
        assert.equal(p.status(), "error");
        await p.advance(1);
        assert.equal(p.status(), "idle");
        await p.fire("recording-error", message);
      }
      p.clearCalls();
      await p.click();
      assert.equal(p.status(), "idle");
      const opened = p.calledWith("show_main_window_cmd");
      assert.deepEqual(opened, opens === null ? [] : [Object.keys(opens).length ? opens : undefined]);
    });
  }
});

describe("the guard against late results", () => {
  const results = [
    ["transcription-complete", "two words"],
    ["transcription-silenced", "no_speech"],
    ["recording-error", "No internet"],
    ["rewrite-applied", undefined],
    ["rewrite-unchanged", undefined],
    ["recording-too-short", undefined],
  ];

  test("a result that lands while a new take records is dropped", async () => {
    for (const [event, payload] of results) {
      const p = await mountPill({ get_pill_state: "recording" });
      await p.fire("recording-started");
      await p.fire(event, payload);
      assert.equal(p.status(), "recording", event);
    }
  });

  test("a paste outcome is dropped the same way", async () => {
    const p = await mountPill();
    await recordAndProcess(p);
    await p.fire("transcription-complete", "two words");
    p.table.get_pill_state = "recording";
    await p.fire("recording-started");
    await p.fire("paste-result", { outcome: "nowhere", words: 2 });
    assert.equal(p.status(), "recording");
    // The fallback was cancelled and the new take cleared the wait: no "sent" over the take.
    await p.advance(5000);
    assert.equal(p.status(), "recording");
  });

  test("when the core cannot be asked, the result is applied", async () => {
    const p = await mountPill({ get_pill_state: { reject: "not found" } });
    await p.fire("rewrite-applied");
    assert.equal(p.status(), "rewritten");
  });
});

describe("poll", () => {
  test("polls at once, every 2 s, fast while recording and slow again after the result", async () => {
    const p = await mountPill();
    assert.equal(p.calledWith("get_pill_state").length, 1);
    await p.advance(2000);
    assert.equal(p.calledWith("get_pill_state").length, 2);

    p.table.get_pill_state = "recording";
    await p.fire("recording-started");
    p.clearCalls();
    await p.advance(1500);
    assert.equal(p.calledWith("get_pill_state").length, 10);

    p.table.get_pill_state = "idle";
    await p.fire("transcription-complete", "");
    p.clearCalls();
    await p.advance(4000);
    assert.equal(p.calledWith("get_pill_state").length, 2);
  });

  test("while input levels flow a recording pill does not poll, and once they stop it finds a stop it missed", async () => {
    const p = await mountPill({ get_pill_state: "recording" });
    await p.fire("recording-started");
    p.clearCalls();
    for (let t = 0; t < 1500; t += 30) {
      await p.fire("audio-level", 0.02);
      await p.advance(30);
    }
    assert.equal(p.calledWith("get_pill_state").length, 0);

    // The take ended, and its events never reached the pill.
    p.table.get_pill_state = "idle";
    await p.advance(300);
    assert.ok(p.calledWith("get_pill_state").length >= 1);
    assert.equal(p.status(), "idle");
  });

  test("rests at one poll in 30 s once idle polls found nothing for 10 s, and any event of the core ends the rest", async () => {
    const p = await mountPill();
    // Second by second, so that each answer arrives before the next poll.
    const wait = async (ms) => {
      for (let t = 0; t < ms; t += 1000) await p.advance(1000);
    };
    await wait(10_000);
    p.clearCalls();
    await wait(60_000);
    assert.equal(p.calledWith("get_pill_state").length, 2, "resting: one poll in 30 s");

    await p.fire("cursor-near-pill");
    p.clearCalls();
    await wait(4000);
    assert.equal(p.calledWith("get_pill_state").length, 2, "awake: every 2 s again");

    // A state the core reached without an event the pill saw is still found while resting.
    await wait(10_000);
    p.table.get_pill_state = "processing";
    await wait(30_000);
    assert.equal(p.status(), "processing");
    p.clearCalls();
    await wait(4000);
    assert.equal(p.calledWith("get_pill_state").length, 2, "a state to reconcile wakes the slow poll");
  });

  test("reconciles the shown state with the core", async () => {
    const p = await mountPill({ get_pill_state: "processing" });
    assert.equal(p.status(), "processing");
    assert.ok(p.logs.includes("[overlay] poll reconcile idle → processing"));
    p.table.get_pill_state = "idle";
    await p.advance(2000);
    assert.equal(p.status(), "idle");
  });

  test("answers that are no core state are ignored", async () => {
    const p = await mountPill({ get_pill_state: null });
    await p.advance(4000);
    assert.equal(p.status(), "idle");
  });

  test("keeps processing during the grace time and while a paste outcome is awaited", async () => {
    const p = await mountPill({ get_pill_state: "recording" });
    await recordAndProcess(p);
    await p.advance(150);
    assert.equal(p.status(), "processing", "a recording answer within 300 ms is the old take");
    await p.advance(150);
    assert.equal(p.status(), "recording");

    p.table.get_pill_state = "idle";
    await p.fire("recording-processing");
    await p.fire("transcription-complete", "some words");
    await p.advance(2000);
    assert.equal(p.status(), "processing");
  });

  test("never overrides the pill's own states", async () => {
    const p = await mountPill();
    await p.fire("recording-error", "No internet");
    p.table.get_pill_state = "processing";
    await p.advance(10_000);
    assert.equal(p.status(), "error");
  });

  test("a refused poll is logged and changes nothing", async () => {
    const p = await mountPill({ get_pill_state: { reject: "boom" } });
    assert.equal(p.status(), "idle");
    assert.ok(p.logs.includes("[overlay] get_pill_state rejected: boom"));
  });
});

describe("compact size, dots and the timer", () => {
  test("compact follows status and hover, with two repaints that a newer change cancels", async () => {
    const p = await mountPill();
    await p.advance(300);
    p.clearCalls();
    await p.fire("cursor-over-pill");
    assert.deepEqual(p.calledWith("set_overlay_compact"), [{ compact: false }]);
    await p.advance(100);
    await p.fire("cursor-away-from-pill");
    assert.deepEqual(p.calledWith("set_overlay_compact"), [{ compact: false }, { compact: true }]);
    await p.advance(149);
    assert.equal(p.calledWith("overlay_repaint").length, 0, "the first change's repaints were cancelled");
    await p.advance(1);
    assert.equal(p.calledWith("overlay_repaint").length, 1);
    await p.advance(150);
    assert.equal(p.calledWith("overlay_repaint").length, 2);

    p.clearCalls();
    await p.fire("cursor-near-pill");
    await p.fire("recording-no-audio");
    assert.deepEqual(p.calledWith("set_overlay_compact"), [], "neither near nor content changes resize");
    await p.fire("recording-started");
    await p.fire("recording-processing");
    assert.deepEqual(p.calledWith("set_overlay_compact"), [{ compact: false }, { compact: false }]);
  });

  test("writing… appears only after 400 ms of processing", async () => {
    const p = await mountPill({ get_pill_state: "processing" });
    await recordAndProcess(p);
    await p.advance(399);
    assert.equal(p.view().showDots, false);
    await p.advance(1);
    assert.equal(p.view().showDots, true);
    await p.fire("transcription-complete", "");
    await p.fire("recording-started");
    await p.fire("recording-processing");
    assert.equal(p.view().showDots, false, "a new processing starts hidden again");
  });

  test("the elapsed time ticks each second while recording", async () => {
    const p = await mountPill({ get_pill_state: "recording" });
    await p.fire("recording-started");
    await p.advance(2500);
    assert.equal(p.view().elapsedMs, 2000);
    await p.fire("recording-no-audio");
    assert.equal(p.view().noSound, true);
    await p.fire("recording-audio-ok");
    assert.equal(p.view().noSound, false);
  });
});

describe("level meter", () => {
  test("one loud level after silence lifts the last bar to the top; the rest breathe", async () => {
    const p = await mountPill();
    await p.fire("recording-started");
    await p.fire("audio-level", 1.0);
    const bars = p.heights.at(-1);
    assert.equal(bars.length, 11);
    assert.equal(bars[10], 16);
    for (const h of bars.slice(0, 10)) assert.equal(h, 3);
  });

  test("levels are smoothed, read from text, and silence breathes between 4 and 7 px", async () => {
    const p = await mountPill();
    await p.fire("audio-level", "0.02");
    assert.ok(Math.abs(p.heights.at(-1)[10] - (3 + Math.sqrt(0.009) * 50)) < 1e-9);
    await p.fire("audio-level", 0.02);
    const smoothed = 0.009 * 0.55 + 0.02 * 0.45;
    assert.ok(Math.abs(p.heights.at(-1)[10] - (3 + Math.sqrt(smoothed) * 50)) < 1e-9);
    assert.ok(Math.abs(p.heights.at(-1)[9] - (3 + Math.sqrt(0.009) * 50)) < 1e-9);

    await p.fire("recording-processing");
    assert.deepEqual(p.heights.at(-1), new Array(11).fill(3));
    for (const payload of [undefined, "loud", null, 0]) {
      await p.fire("audio-level", payload);
      for (const h of p.heights.at(-1)) assert.ok(h >= 4 && h <= 7, `${payload}: ${h}`);
    }
  });

  test("an event of several levels draws them one core tick apart, as the same levels one by one would", async () => {
    const levels = [0.01, 0.04, 0.02, 0.09, 0.005];
    const single = await mountPill();
    for (const level of levels) await single.fire("audio-level", level);

    const paced = await mountPill();
    await paced.fire("audio-level", levels.slice(0, 2));
    assert.equal(paced.heights.length, 1, "the first at once");
    await paced.advance(32);
    assert.equal(paced.heights.length, 1);
    await paced.advance(1);
    assert.equal(paced.heights.length, 2, "the second a tick later");
    // The next event comes early: what still waits of it is drawn first, in order.
    await paced.fire("audio-level", levels.slice(2));
    await paced.advance(10);
    await paced.fire("audio-level", []);
    assert.deepEqual(paced.heights, single.heights);
    await paced.advance(1000);
    assert.deepEqual(paced.heights, single.heights, "nothing drawn twice");
  });
});

describe("meter painter", () => {
  // The painter behind the machine's meter sink, with frames the test runs.
  async function paintedPill() {
    const p = await mountPill();
    const frames = [];
    const painted = [];
    const painter = new MeterPainter((draw) => frames.push(draw), (heights) => painted.push([...heights]));
    p.machine.setMeterSink((heights) => painter.update(heights));
    const runFrames = () => {
      for (const draw of frames.splice(0)) draw();
    };
    return { p, frames, painted, painter, runFrames };
  }

  test("a level that stays the same asks for no frame once the meter has caught up with it", async () => {
    const { p, frames, painted, runFrames } = await paintedPill();
    await p.fire("recording-started");
    let framesAsked = 0;
    for (let k = 0; k < 60; k++) {
      await p.fire("audio-level", 0.04);
      framesAsked += frames.length;
      runFrames();
    }
    const still = painted.at(-1);
    assert.ok(framesAsked > 11 && framesAsked < 60, `frames asked: ${framesAsked}`);
    for (const h of still) assert.ok(Math.abs(h - (3 + Math.sqrt(0.04) * 50)) < 1 / 32, `${h}`);
    for (let k = 0; k < 20; k++) await p.fire("audio-level", 0.04);
    assert.equal(frames.length, 0, "a frame for a meter that did not move");

    await p.fire("audio-level", 0.01);
    assert.equal(frames.length, 1);
    runFrames();
    assert.notDeepEqual(painted.at(-1), still);
  });

  test("levels between two frames draw once, the latest; new bars are drawn even at the same heights", async () => {
    const { p, frames, painted, painter, runFrames } = await paintedPill();
    await p.fire("recording-started");
    await p.fire("audio-level", 1.0);
    await p.fire("audio-level", 0.2);
    await p.fire("audio-level", 0.5);
    assert.equal(frames.length, 1);
    runFrames();
    assert.equal(painted.length, 1);
    assert.deepEqual(painted[0], [...new Array(8).fill(3), 16, 16, 16]);

    // Heights that round to the same 1/64 px draw nothing.
    painter.update(painted[0].map((h) => h + 0.001));
    assert.equal(frames.length, 0);
    painter.forget();
    painter.update(painted[0]);
    assert.equal(frames.length, 1);
    runFrames();
    assert.deepEqual(painted.at(-1), painted[0]);
  });
});

describe("meeting offers", () => {
  const start = { kind: "start", app: "Zoom" };

  test("an offer during processing waits for the result to go; a gone notice withdraws it", async () => {
    const p = await mountPill();
    await recordAndProcess(p);
    await p.fire("call-suggestion", start);
    assert.equal(p.status(), "processing");
    await p.fire("transcription-complete", "a b");
    await p.fire("paste-result", { outcome: "pasted", words: 2 });
    await p.advance(1200);
    assert.equal(p.status(), "call");
    assert.deepEqual(p.view().shownOffer, start);
    await p.advance(20_000);
    assert.equal(p.status(), "idle", "a start offer goes after 20 s");

    await p.fire("recording-started");
    await p.fire("call-suggestion", start);
    await p.fire("call-suggestion", { kind: "gone", app: "Other" });
    await p.fire("call-suggestion", { kind: "gone", app: "Zoom" });
    await p.fire("transcription-complete", "");
    assert.equal(p.status(), "idle");
  });

  test("an offer shows at once when idle, an ended offer stays, a gone notice removes the shown one", async () => {
    const p = await mountPill();
    await p.fire("call-suggestion", { kind: "ended", app: "Teams" });
    assert.equal(p.status(), "call");
    assert.ok(p.logs.includes("[overlay] call-suggestion ended"));
    await p.advance(600_000);
    assert.equal(p.status(), "call");
    await p.fire("call-suggestion", { kind: "gone", app: "Teams" });
    assert.equal(p.status(), "idle");
  });

  test("meeting-state retracts offers of the matching kind only", async () => {
    const p = await mountPill();
    await p.fire("call-suggestion", start);
    await p.fire("meeting-state", { state: "stopped" });
    assert.equal(p.status(), "call", "stopped retracts only ended offers");
    await p.fire("meeting-state", { state: "recording" });
    assert.equal(p.status(), "idle");

    await p.fire("recording-started");
    await p.fire("call-suggestion", { kind: "ended", app: "Teams" });
    await p.fire("meeting-state", { state: "stopping" });
    await p.fire("transcription-complete", "");
    assert.equal(p.status(), "idle", "the pending ended offer was dropped");
  });

  test("the language chip cycles auto → hi+en → spoken languages → en → auto", async () => {
    const p = await mountPill({
      meeting_setup_status: { language: "auto", spoken_languages: ["de", "en", "hi+en"] },
      meeting_set_language: (args) => args.language,
    });
    await p.fire("call-suggestion", start);
    const seen = [p.view().meetingLanguage.value];
    for (let i = 0; i < 4; i++) {
      p.machine.meetingLanguageClick();
      await p.advance(0);
      seen.push(p.view().meetingLanguage.value);
    }
    assert.deepEqual(seen, ["auto", "hi+en", "de", "en", "auto"]);
    assert.deepEqual(p.calledWith("meeting_set_language").map((a) => a.language), ["hi+en", "de", "en", "auto"]);
    assert.equal(p.status(), "call", "the chip does not act on the pill");
  });

  test("the chip shows the language in force, and is absent when the status cannot be read", async () => {
    const p = await mountPill({ meeting_setup_status: { language: "fr" }, meeting_set_language: "fr+en" });
    await p.fire("call-suggestion", start);
    assert.deepEqual(p.view().meetingLanguage, { value: "fr", cycle: ["auto", "hi+en", "en", "fr"] });
    p.machine.meetingLanguageClick();
    await p.advance(0);
    assert.deepEqual(p.calledWith("meeting_set_language"), [{ language: "auto" }]);
    assert.equal(p.view().meetingLanguage.value, "fr+en");

    const q = await mountPill({ meeting_setup_status: { reject: "meetings_disabled" } });
    await q.fire("call-suggestion", start);
    assert.equal(q.view().meetingLanguage, undefined);
    assert.ok(q.logs.includes("[overlay] meeting language unavailable: meetings_disabled"));
  });

  test("offer buttons go back to idle and act", async () => {
    const cases = [
      [start, "take notes", (p) => assert.deepEqual(p.emitted, [{ event: "meeting-start-request", payload: { app: "Zoom" } }])],
      [{ kind: "unheard", app: "microphone", device: "USB", default: "Built-in" }, "switch mic", (p) =>
        assert.deepEqual(p.calledWith("set_audio_input"), [{ id: null }])],
      [{ kind: "ended", app: "Teams" }, "stop notes", (p) => assert.deepEqual(p.calledWith("meeting_stop"), [undefined])],
      [start, "not now", (p) => assert.deepEqual([p.emitted, p.calledWith("meeting_stop")], [[], []])],
    ];
    for (const [offer, action, check] of cases) {
      const p = await mountPill();
      await p.fire("call-suggestion", offer);
      p.machine.offerAction(action);
      await p.advance(0);
      assert.equal(p.status(), "idle", action);
      assert.ok(p.logs.includes(`[overlay] call suggestion: ${action}`));
      check(p);
    }
  });

  test("a refused action is logged with its name", async () => {
    const p = await mountPill({ meeting_stop: { reject: "not_recording" } });
    await p.fire("call-suggestion", { kind: "ended", app: "Teams" });
    p.machine.offerAction("stop notes");
    await p.advance(0);
    assert.ok(p.logs.includes("[overlay] stop notes rejected: not_recording"));
  });
});

describe("clicks", () => {
  test("stop while recording, undo a rewrite, dismiss, open the hotkey settings otherwise", async () => {
    const p = await mountPill();
    await p.fire("recording-started");
    await p.click();
    assert.equal(p.calledWith("stop_and_transcribe").length, 1);
    assert.ok(p.logs.includes("[overlay] click (status=recording)"));

    await p.fire("rewrite-applied");
    await p.click();
    assert.deepEqual([p.status(), p.calledWith("undo_rewrite").length], ["idle", 1]);

    await p.fire("rewrite-unchanged");
    p.clearCalls();
    await p.click();
    assert.deepEqual([p.status(), p.calledWith("show_main_window_cmd")], ["idle", []]);

    await p.click();
    assert.deepEqual(p.calledWith("show_main_window_cmd"), [{ nav: "settings:hotkey" }]);

    await p.fire("call-suggestion", { kind: "ended", app: "Teams" });
    p.clearCalls();
    await p.click();
    assert.deepEqual([p.status(), p.calls], ["call", []]);
  });

  test("a refused command is logged and the display stays", async () => {
    const p = await mountPill({ undo_rewrite: { reject: "too late to undo" } });
    await p.fire("rewrite-applied");
    await p.click();
    assert.equal(p.status(), "idle");
    assert.ok(p.logs.includes("[overlay] undo_rewrite rejected: too late to undo"));
  });
});

describe("settings the pill follows", () => {
  test("reads hotkey, language, pair and mode at mount and follows their events", async () => {
    const p = await mountPill({
      get_hotkey: "RightControl",
      get_language: "de",
      get_translate_mode: ["en", "de"],
      get_recording_mode: "toggle",
    });
    assert.deepEqual(
      (({ hotkey, language, translateLabel, toggleMode }) => ({ hotkey, language, translateLabel, toggleMode }))(p.view()),
      { hotkey: "RightControl", language: "de", translateLabel: "EN→DE", toggleMode: true },
    );
    assert.ok(p.logs.includes("[overlay] mounted, subscribing to events"));
    await p.fire("hotkey-changed", "Fn");
    await p.fire("hotkey-changed", 42);
    await p.fire("language-changed", "hi+en");
    await p.fire("recording-mode-changed", "push_to_talk");
    assert.deepEqual([p.view().hotkey, p.view().language, p.view().toggleMode], ["Fn", "hi+en", false]);

    for (const [payload, label] of [['["fr","es"]', "FR→ES"], ["null", undefined], ["{broken", undefined], ['["fr"]', undefined]]) {
      await p.fire("translate-mode-changed", payload);
      assert.equal(p.view().translateLabel, label, payload);
    }
  });

  test("failed or empty reads keep the defaults", async () => {
    const p = await mountPill({
      get_hotkey: "",
      get_language: { reject: "x" },
      get_translate_mode: { reject: "x" },
      get_recording_mode: { reject: "x" },
    });
    const v = p.view();
    assert.deepEqual([v.hotkey, v.language, v.translateLabel, v.toggleMode], ["RightCommand", "auto", undefined, false]);
  });
});

test("after stop nothing listens, polls or fires", async () => {
  const p = await mountPill();
  await p.fire("rewrite-applied");
  p.machine.stop();
  assert.equal(p.handlers.size, 0);
  assert.equal(p.scheduler.pending(), 0);
});
