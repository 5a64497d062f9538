// A time zone west of UTC, so a date read as UTC midnight would fall on the day before.
process.env.TZ = "America/Los_Angeles";

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ManualScheduler } from "../../src/main/scheduler.ts";
import {
  dueText,
  freeAttendees,
  readVoicesUntilDone,
  renameCounts,
  sourceLine,
  withVoices,
} from "../../src/meetings/detail.ts";
import { meetingMarkdown } from "../../src/meetings/markdown.ts";
import { formatClock, meetingFromCache } from "../../src/meetings/model.ts";

const k_start = new Date(2026, 10, 3, 10, 0, 0).getTime();

function line(id, start_ms, extra = {}) {
  return { id, chunk: id, channel: "them", start_ms, wall_ms: start_ms, duration_ms: 10_000, text: `line ${id}`, ...extra };
}

function meeting(extra = {}) {
  return {
    id: "m1",
    title: "Budget review",
    kind: "call",
    source_app: "Huddle",
    started_at: k_start,
    duration_ms: 2_544_000,
    ended_at: k_start + 2_544_000,
    status: "ready",
    languages: ["en"],
    consent: null,
    speakers: { s2: "Priya" },
    own_notes: [],
    notes: null,
    transcript: [],
    audio_until: null,
    upload: "done",
    progress: null,
    parts_done: 0,
    parts_total: 0,
    ...extra,
  };
}

// The second part of the call was recorded after a one-minute pause, so its
// wall-clock times (counted from the start) run 60 s ahead of the recording times.
const k_transcript = [
  line("me-0", 0, { channel: "me", duration_ms: 20_000, text: "Let's start with the budget." }),
  line("them-0", 30_000, { who: 2, duration_ms: 15_000, text: "Speaker 2 here, the numbers are in." }),
  line("them-1", 60_000, { kind: "gap", text: "", wall_ms: null }),
  line("them-2", 120_000, { who: 3, wall_ms: 180_000, text: "Then we keep it." }),
];

const k_notes = {
  summary: [{ text: "Speaker 2 presented the numbers.", t_ms: 30_000 }],
  decisions: [{ text: "Keep the budget, said Speaker 3.", t_ms: 125_000 }],
  action_items: [
    { text: "Send the sheet", t_ms: 31_000, owner: "speaker 2", due: "2026-11-10" },
    { text: "Book a room", t_ms: 32_000, owner: "Dana", due_phrase: "next week" },
    { text: "Check travel", t_ms: 33_000, owner: "", due_phrase: "none" },
  ],
  open_questions: [{ text: "Who pays?", t_ms: 0 }],
};

const clock = (offset) => formatClock(k_start + offset);
const headDate = new Date(k_start).toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short", year: "numeric" });

describe("meeting detail: the Markdown copy", () => {
  test("notes, own notes and the transcript, with names for speakers and wall-clock times", () => {
    const text = meetingMarkdown(
      meeting({ notes: k_notes, transcript: k_transcript, own_notes: [{ at_ms: 125_000, text: "ask about travel" }] }),
      true,
    );
    assert.equal(
      text,
      [
        "# Budget review",
        "",
        `${headDate} · 42 min`,
        "",
        "## Summary",
        "",
        `- Priya presented the numbers. (${clock(30_000)})`,
        "",
        "## Decisions",
        "",
        `- Keep the budget, said Speaker 3. (${clock(185_000)})`,
        "",
        "## Action items",
        "",
        "- [ ] Send the sheet — Priya, by 2026-11-10",
        "- [ ] Book a room — Dana, next week",
        "- [ ] Check travel — unassigned",
        "",
        "## Open questions",
        "",
        "- Who pays?",
        "",
        "## My notes",
        "",
        `- ${clock(185_000)} ask about travel`,
        "",
        "## Transcript",
        "",
        `**Me** (${clock(0)}): Let's start with the budget.`,
        `**Priya** (${clock(30_000)}): Speaker 2 here, the numbers are in.`,
        `**Speaker 3** (${clock(180_000)}): Then we keep it.`,
        "",
        "_Notes written by Vesk from the transcript. Check before you share._",
        "",
      ].join("\n"),
    );
  });

  test("without notes only the head, the own notes and the checked transcript; empty sections are left out", () => {
    const head = ["# Budget review", "", `${headDate} · 42 min`];
    const cases = [
      [{ own_notes: [{ at_ms: 0, text: "first" }] }, false, [...head, "", "## My notes", "", `- ${clock(0)} first`]],
      [{ transcript: [k_transcript[0], k_transcript[2]] }, true, [...head, "", "## Transcript", "", `**Me** (${clock(0)}): Let's start with the budget.`]],
      [{ transcript: k_transcript }, false, head],
      [{ notes: { ...k_notes, summary: [], decisions: [], action_items: [] } }, false, [
        ...head, "", "## Open questions", "", "- Who pays?", "", "_Notes written by Vesk from the transcript. Check before you share._",
      ]],
    ];
    for (const [extra, withTranscript, lines] of cases) {
      assert.equal(meetingMarkdown(meeting(extra), withTranscript), `${lines.join("\n")}\n`, JSON.stringify(extra));
    }
  });
});

describe("meeting detail: due texts", () => {
  const dayMonth = (day) =>
    new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", timeZone: "UTC" }).format(Date.UTC(2026, 10, day, 12));
  test("a date reads as that local day, a phrase in quotes, and a 'none' phrase as nothing", () => {
    for (const [item, expected] of [
      [{ due: "2026-11-03" }, `by ${dayMonth(3)}`],
      [{ due: "2026-11-03", due_phrase: "Tuesday" }, `by ${dayMonth(3)}`],
      [{ due: "end of Q4" }, "end of Q4"],
      [{ due: "2026-02-30" }, "2026-02-30"],
      [{ due_phrase: "next Friday" }, "“next Friday”"],
      [{ due_phrase: "none" }, null],
      [{ due_phrase: " None " }, null],
      [{ due_phrase: "NULL" }, null],
      [{ due_phrase: "undefined" }, null],
      [{ due: "", due_phrase: "" }, null],
      [{}, null],
    ]) {
      assert.equal(dueText(item), expected, JSON.stringify(item));
    }
  });
});

describe("meeting detail: speakers", () => {
  test("a rename counts the speaker's spoken lines and the action items its owner text refers to", () => {
    const transcript = [...k_transcript, line("them-3", 200_000, { who: 2 }), line("them-4", 300_000, { who: 2, kind: "gap" })];
    const notes = { ...k_notes, action_items: [...k_notes.action_items, { text: "x", t_ms: 0, owner: " Speaker 2 " }, { text: "y", t_ms: 0, owner: "Me" }] };
    const m = meeting({ transcript, notes });
    assert.deepEqual(renameCounts(m, "s2"), { lines: 2, actions: 2 });
    assert.deepEqual(renameCounts(m, "me"), { lines: 1, actions: 1 });
    assert.deepEqual(renameCounts(m, "s7"), { lines: 0, actions: 0 });
    assert.deepEqual(renameCounts(meeting({ transcript }), "s3"), { lines: 1, actions: 0 });
  });

  test("names the service is sure of fill unnamed speakers; guesses and the user's own names are left alone", () => {
    const voices = {
      speakers: [
        { label: 2, name: "Pia", level: "known", person: "p2", from: null },
        { label: 3, name: "Sam", level: "learning", person: "p3", from: null },
        { label: 4, name: "Kim", level: "ask", person: "p4", from: null },
      ],
      unnamed: [],
    };
    const shown = withVoices(meeting({ speakers: { s2: "Priya", s3: "  " } }), voices);
    assert.deepEqual(shown.speakers, { s2: "Priya", s3: "Sam" });
    const untouched = meeting();
    assert.equal(withVoices(untouched, null), untouched);
  });

  test("attendees already naming a speaker are not offered again, whatever their case", () => {
    const m = meeting({ transcript: k_transcript, speakers: { s2: "priya" }, attendees: ["Priya", "Dana", " "] });
    assert.deepEqual(freeAttendees(m), ["Dana"]);
  });
});

describe("meeting detail: sources", () => {
  test("the line at a source time, else the last one begun before it, never a gap", () => {
    for (const [t, expected] of [
      [5_000, "me-0"],
      [30_000, "them-0"],
      [25_000, "me-0"], // between the first two lines: the earlier one
      [70_000, "them-0"], // inside a part that could not be transcribed
      [500_000, "them-2"],
      [-1, null],
    ]) {
      assert.equal(sourceLine(k_transcript, t), expected, String(t));
    }
    assert.equal(sourceLine([], 0), null);
  });
});

describe("meeting detail: reading voices", () => {
  test("a failed read repeats every 5 s until one succeeds, and stops when cancelled", async () => {
    const scheduler = new ManualScheduler(0);
    const settle = () => new Promise((resolve) => setImmediate(resolve));
    const reads = [];
    const outcomes = [false, false, true];
    readVoicesUntilDone(() => {
      reads.push(scheduler.now());
      return outcomes.shift() ? Promise.resolve() : Promise.reject("offline");
    }, scheduler);
    for (let i = 0; i < 4; i++) {
      await settle();
      scheduler.advance(5_000);
    }
    assert.deepEqual(reads, [0, 5_000, 10_000]);

    const again = [];
    const cancel = readVoicesUntilDone(() => {
      again.push(scheduler.now());
      return Promise.reject("offline");
    }, scheduler);
    await settle();
    cancel();
    scheduler.advance(20_000);
    await settle();
    assert.equal(again.length, 1);
    assert.equal(scheduler.pending(), 0);
  });
});

describe("a cached copy of another shape", () => {
  test("its notes, notes of my own and lines are read again, so the Markdown still comes out", () => {
    const cached = meetingFromCache({
      id: "m1",
      title: 7,
      started_at: k_start,
      duration_ms: "long",
      // The service's shape of the notes, not the screens'.
      notes: { content: { summary: [{ text: "We agreed", t_ms: 5 }] } },
      own_notes: [null, { at_ms: 0, text: "mine" }, { text: "no time" }],
      transcript: [null, 3, line("a", 0), { id: "b", text: "no channel", start_ms: 0 }],
      speakers: { s1: "Ada", s2: 2 },
    });
    assert.deepEqual([cached.title, cached.duration_ms, cached.own_notes.length, cached.transcript.length], ["", 0, 1, 1]);
    assert.deepEqual(cached.speakers, { s1: "Ada" });
    assert.deepEqual(cached.notes, { summary: [], decisions: [], action_items: [], open_questions: [] });
    assert.match(meetingMarkdown(cached, true), /^# \n/);
  });

  test("a start no date can hold gives a blank clock, not an exception", () => {
    for (const ms of [2 ** 53, -(2 ** 53), Infinity, NaN]) assert.equal(formatClock(ms), "--:--", String(ms));
    const far = meeting({ started_at: 2 ** 53, notes: { summary: [{ text: "We agreed", t_ms: 5 }], decisions: [], action_items: [], open_questions: [] } });
    assert.match(meetingMarkdown(far, true), /We agreed \(--:--\)/);
  });
});
