import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  finishLabel,
  hitSnippet,
  progressStep,
  rowMeta,
  rowTag,
  searchMeetings,
  withDayLabels,
  withStopping,
} from "../../src/meetings/listing.ts";
import { meetingFromCache } from "../../src/meetings/model.ts";

const k_day = 86_400_000;
const k_now = Date.UTC(2026, 11, 16, 12);

// A cached copy is the meeting record as the screens get it; what it leaves out takes the record's defaults.
const meeting = (id, extra = {}) =>
  meetingFromCache({ id, title: `Meeting ${id}`, started_at: k_now - 1000, duration_ms: 60_000, status: "ready", upload: "done", ...extra });

const notes = (fields) => ({ summary: [], decisions: [], action_items: [], open_questions: [], ...fields });
const items = (...texts) => texts.map((text) => ({ text, t_ms: 0 }));

describe("meeting rows", () => {
  test("the first condition that holds picks the tag", () => {
    const actions = notes({ action_items: items("a", "b") });
    // [meeting fields, list problem, tag]
    const cases = [
      [{ status: "recording", upload: "local" }, null, "recording"],
      [{ status: "paused", upload: "gone" }, null, "recording"],
      [{ status: "processing", upload: "local" }, "offline", "this computer only"],
      [{ status: "ready", upload: "gone", notes: actions }, null, "not on the server"],
      [{ status: "processing", upload: "parked" }, "offline", "sending on hold"],
      [{ status: "processing", upload: "pending" }, "offline", "waiting for the server"],
      [{ status: "transcribed" }, "offline", "waiting for the server"],
      [{ status: "processing", upload: "pending" }, "server", "sending"],
      [{ status: "processing" }, null, "transcribing"],
      [{ status: "transcribed" }, null, "writing notes"],
      [{ status: "failed", notes: actions }, null, "no notes"],
      [{ notes: actions }, "offline", "2 actions"],
      [{ notes: notes({ action_items: items("a") }) }, null, "1 action"],
      [{ notes: notes({}) }, null, null],
    ];
    for (const [fields, problem, tag] of cases) {
      assert.equal(rowTag(meeting("m", fields), problem)?.text ?? null, tag, JSON.stringify([fields.status, fields.upload, problem]));
    }
    assert.equal(rowTag(meeting("m", { notes: actions }), null)?.positive, true);
    assert.equal(rowTag(meeting("m", { status: "failed" }), null)?.positive, false);
  });

  test("the meta line leaves out empty parts and never shows less than a minute", () => {
    const clock = () => "09:05";
    assert.equal(rowMeta(meeting("m", { source_app: "Zoom", duration_ms: 20_000, languages: ["hi", "en"] }), clock), "Zoom · 09:05 · 1 min · HI EN");
    assert.equal(rowMeta(meeting("m", { duration_ms: 150_000 }), clock), "09:05 · 3 min");
  });

  test("a meeting whose recorder stops already shows what it becomes", () => {
    const stopping = new Set(["m"]);
    // [status, upload, shown status]
    const cases = [
      ["recording", "pending", "processing"],
      ["paused", "local", "ready"],
      ["recording", "gone", "ready"],
      ["interrupted", "pending", "interrupted"],
    ];
    for (const [status, upload, shown] of cases) {
      assert.equal(withStopping(meeting("m", { status, upload }), stopping).status, shown, `${status} ${upload}`);
    }
    assert.equal(withStopping(meeting("other", { status: "recording" }), stopping).status, "recording");
  });

  test("two minutes is where finishing also makes notes; the progress step follows upload and status", () => {
    assert.equal(finishLabel(meeting("m", { duration_ms: 119_999 })), "Finish");
    assert.equal(finishLabel(meeting("m", { duration_ms: 120_000 })), "Finish and make notes");
    assert.equal(progressStep(meeting("m", { upload: "pending", status: "transcribed" })), 1);
    assert.equal(progressStep(meeting("m", { upload: "parked", status: "processing" })), 1);
    assert.equal(progressStep(meeting("m", { status: "transcribed" })), 3);
    assert.equal(progressStep(meeting("m", { status: "processing" })), 2);
  });
});

describe("meeting search", () => {
  const list = [
    meeting("old", { title: "Budget", started_at: k_now - 7 * k_day - 1 }),
    meeting("week", { title: "Week edge", started_at: k_now - 7 * k_day }),
    meeting("stopped", { status: "interrupted", title: "Budget talk" }),
    meeting("said", {
      started_at: k_now - 2000,
      own_notes: [{ at_ms: 0, text: "ask about the budget" }],
      notes: notes({ summary: items("The budget grows.") }),
      transcript: [{ id: "me-1", chunk: "me-1", channel: "me", start_ms: 0, wall_ms: null, duration_ms: 1, text: "budget talk" }],
    }),
    meeting("questions", { notes: notes({ open_questions: items("Who owns the BUDGET?") }) }),
    meeting("nothing", { title: "Lunch" }),
  ];
  const ids = (entries) => entries.map((entry) => entry.meeting.id);

  test("the period reaches back whole days from now, newest first, interrupted meetings never listed", () => {
    assert.deepEqual(ids(searchMeetings(list, "", "all", k_now)), ["questions", "nothing", "said", "week", "old"]);
    assert.deepEqual(ids(searchMeetings(list, "  ", "week", k_now)), ["questions", "nothing", "said", "week"]);
  });

  test("the first text holding the query decides and becomes the hit; a title match has none", () => {
    const found = searchMeetings(list, " Budget ", "all", k_now);
    assert.deepEqual(
      found.map((entry) => [entry.meeting.id, entry.hit]),
      [
        ["questions", "Who owns the BUDGET?"],
        ["said", "ask about the budget"],
        ["old", null],
      ],
    );
  });

  test("the snippet keeps 60 characters before and 90 after the match, marking each cut", () => {
    const before = "b".repeat(70);
    const after = "a".repeat(100);
    assert.deepEqual(hitSnippet(`${before}Pelican${after}`, "pelican"), {
      before: `…${"b".repeat(60)}`,
      match: "Pelican",
      after: `${"a".repeat(90)}…`,
    });
    assert.deepEqual(hitSnippet("the pelican", " PELICAN"), { before: "the ", match: "pelican", after: "" });
  });

  test("a day label stands only before the first row of its day", () => {
    const format = (ms) => `day ${new Date(ms).getDate()}`;
    const entries = [k_now, k_now - 1000, k_now - 3 * k_day, k_now - 3 * k_day - 1000].map((started_at, i) => ({
      meeting: meeting(String(i), { started_at }),
      hit: null,
    }));
    const days = withDayLabels(entries, k_now, format).map((item) => item.day);
    assert.deepEqual(days, ["Today", null, format(k_now - 3 * k_day), null]);
  });
});
