import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ManualScheduler } from "../../src/main/scheduler.ts";
import { barPx, k_empty_track, levelWord, meterValue, pushReading } from "../../src/meetings/window/levels.ts";
import { FIRST_CHUNK_MS, mergeLines, nextBackoff, POLL_MS, retryAfterMs, TranscriptPoll } from "../../src/meetings/window/poll.ts";

describe("level display", () => {
  const cases = [
    [0, 0],
    [-1, 0],
    [Number.NaN, 0],
    [0.000001, 0],
    [0.001, 0],
    [0.01, 1 / 3],
    [0.1, 2 / 3],
    [1, 1],
    [4, 1],
  ];
  for (const [level, m] of cases) {
    test(`level ${level} shows as ${m.toFixed(3)}`, () => assert.ok(Math.abs(meterValue(level) - m) < 1e-9));
  }

  test("words and bars follow the scale; a dead channel says so whatever it reads", () => {
    assert.equal(levelWord(0.26, false), "speaking");
    assert.equal(levelWord(0.25, false), "quiet");
    assert.equal(levelWord(1, true), "no sound");
    assert.equal(barPx(0), 3);
    assert.equal(barPx(0.5), 10);
    assert.equal(barPx(1), 20);
  });

  test("the history keeps the last 12 readings and skips a repeated one", () => {
    let track = k_empty_track;
    for (let i = 1; i <= 15; i++) track = pushReading(track, i / 100);
    assert.equal(track.history.length, 12);
    assert.equal(track.history.at(-1), meterValue(0.15));
    assert.equal(track.history[0], meterValue(0.04));
    assert.equal(pushReading(track, 0.15), track);
  });
});

const line = (id, start_ms, channel = "me", chunk = id) => ({ id, chunk, channel, start_ms });

describe("transcript merge", () => {
  test("a re-sent chunk replaces all its lines, a dropped one removes them, the rest stays in time order", () => {
    const kept = [line("me-1", 0), line("me-1.1", 4000, "me", "me-1"), line("them-1", 1000, "them"), line("me-2", 30000)];
    const merged = mergeLines(kept, [line("me-1", 500)], ["me-2"]);
    assert.deepEqual(merged.map((l) => l.id), ["me-1", "them-1"]);
  });

  test("a line without a chunk is replaced by its id; equal starts order by channel", () => {
    const kept = [{ id: "x", channel: "them", start_ms: 10 }];
    const merged = mergeLines(kept, [{ id: "x", channel: "them", start_ms: 10 }, line("me-9", 10)], []);
    assert.deepEqual(merged.map((l) => `${l.id}/${l.channel}`), ["me-9/me", "x/them"]);
  });
});

describe("transcript poll", () => {
  test("back-off doubles from 4 s and stops at 30 s; retry-after reads seconds", () => {
    const waits = [];
    let backoff = 0;
    for (let i = 0; i < 6; i++) waits.push((backoff = nextBackoff(backoff)));
    assert.deepEqual(waits, [4000, 8000, 16000, 30000, 30000, 30000]);
    assert.equal(retryAfterMs("http_429 retry_after=12"), 12000);
    assert.equal(retryAfterMs("http_429"), 0);
  });

  // A fetch whose answers the test gives one by one; every call is recorded with its time.
  function harness(scheduler, answers) {
    const calls = [];
    const views = [];
    const failures = [];
    const poll = new TranscriptPoll({
      scheduler,
      fetch: (cursor) => {
        calls.push({ at: scheduler.now(), cursor });
        const next = answers.shift() ?? { ok: true, value: { lines: [], dropped: [], cursor, behind_s: 0 } };
        return next.ok ? Promise.resolve(next.value) : Promise.reject(next.error);
      },
      isFeatureAbsent: (error) => /not_found/.test(String(error)),
      onChange: (view) => views.push(view),
      onFailure: (error) => failures.push(error),
    });
    return { poll, calls, answers, views, failures };
  }
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  async function advance(scheduler, ms) {
    // Steps of a second, so each answer comes at the time of its poll.
    for (let t = 0; t < ms; t += 1000) {
      scheduler.advance(1000);
      await settle();
    }
  }

  test("rate-limited polls wait 4, 8 and 16 s, or the retry-after when it is longer", async () => {
    const scheduler = new ManualScheduler(1_000_000);
    const h = harness(
      scheduler,
      [0, 0, 0, 45, 0].map((s) => ({ ok: false, error: s ? `http_429 retry_after=${s}` : "http_429" })),
    );
    await settle();
    await advance(scheduler, 120_000);
    const gaps = h.calls.slice(1, 6).map((c, i) => c.at - h.calls[i].at);
    assert.deepEqual(gaps, [4000, 8000, 16000, 45000, 30000]);
    assert.deepEqual(h.failures, []);
    h.poll.stop();
  });

  test("a success resets the back-off and the next poll goes on from its cursor", async () => {
    const scheduler = new ManualScheduler(0);
    const h = harness(scheduler, [
      { ok: false, error: "http_429" },
      { ok: true, value: { lines: [line("me-0", 0)], dropped: [], cursor: "c1", behind_s: 3 } },
    ]);
    await settle();
    await advance(scheduler, 6000);
    assert.deepEqual(h.calls.map((c) => [c.at, c.cursor]), [[0, null], [4000, null], [6000, "c1"]]);
    assert.deepEqual(h.views[0], { lines: [line("me-0", 0)], behind: 3, availability: "yes" });
    h.poll.stop();
  });

  test("without the transcript feature it is starting for 60 s, then missing; other failures are late and reported", async () => {
    const scheduler = new ManualScheduler(0);
    const h = harness(scheduler, Array.from({ length: 40 }, () => ({ ok: false, error: "http_404 not_found" })));
    await settle();
    await advance(scheduler, FIRST_CHUNK_MS - POLL_MS);
    assert.ok(h.views.every((v) => v.availability === "yes" && v.behind === null));
    await advance(scheduler, POLL_MS);
    assert.equal(h.views.at(-1).availability, "missing");
    h.answers.splice(0, h.answers.length, { ok: false, error: "offline" });
    await advance(scheduler, POLL_MS);
    assert.equal(h.views.at(-1).availability, "late");
    assert.deepEqual(h.failures, ["offline"]);
    h.poll.stop();
  });

  test("never two polls at a time, and nothing after it stopped", async () => {
    const scheduler = new ManualScheduler(0);
    let release;
    const calls = [];
    const views = [];
    const poll = new TranscriptPoll({
      scheduler,
      fetch: () => {
        calls.push(scheduler.now());
        return new Promise((resolve) => (release = resolve));
      },
      isFeatureAbsent: () => false,
      onChange: (view) => views.push(view),
      onFailure: () => {},
    });
    await advance(scheduler, 3 * POLL_MS);
    assert.deepEqual(calls, [0]);
    poll.stop();
    release({ lines: [line("me-0", 0)], dropped: [], cursor: 1, behind_s: 0 });
    await advance(scheduler, 3 * POLL_MS);
    assert.deepEqual(calls, [0]);
    assert.deepEqual(views, []);
  });
});
