import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { coreOver } from "../../src/core/channel.ts";
import {
  deleteMeeting,
  fetchServerMeetings,
  fetchTranscript,
  forgetLocalMeetings,
  listProblem,
  listRetryDelay,
  loadMeetings,
  openMeeting,
  updateLocalMeeting,
} from "../../src/meetings/data.ts";
import {
  chunkLines,
  formatDuration,
  listProblemOf,
  listRetryDelayOf,
  meetingFromLocal,
  meetingFromServer,
  meetingLanguageOptions,
  meetingPeople,
  parseConsentRecord,
  speakerName,
  speakerReference,
  uploadStatusText,
  wallClockOf,
  withSpeakerNames,
} from "../../src/meetings/model.ts";
import { k_languages } from "../../src/settings/languages.ts";

// The front end's log goes through the page bridge; this transport keeps what it writes.
const logged = [];
globalThis.__VESK_TRANSPORT__ = {
  label: "main",
  platform: "linux",
  post(text) {
    const message = JSON.parse(text);
    if (message.cmd === "plugin:log|log") logged.push(message.args.message);
    queueMicrotask(() => globalThis.__VESK_RECEIVE__(JSON.stringify({ type: "answer", id: message.id, ok: true, value: null })));
  },
};

class MemoryStorage {
  items = new Map();
  get length() {
    return this.items.size;
  }
  key(i) {
    return [...this.items.keys()][i] ?? null;
  }
  getItem(key) {
    return this.items.get(key) ?? null;
  }
  setItem(key, value) {
    this.items.set(key, String(value));
  }
  removeItem(key) {
    this.items.delete(key);
  }
}

/**
 * A core whose commands answer from `answers`: a value, or a function of the
 * arguments that returns one or throws. Service requests are keyed "METHOD path".
 */
function fakeCore(answers) {
  const calls = [];
  const answer = (key, args) => {
    const entry = answers[key];
    if (entry === undefined) throw "unknown command";
    return typeof entry === "function" ? entry(args) : entry;
  };
  const core = coreOver({
    invoke: async (cmd, args) => {
      const key = cmd === "meetings_api" ? `${args.method} ${args.path}` : cmd;
      calls.push([key, cmd === "meetings_api" ? args.body : args]);
      return answer(key, args);
    },
    listen: async () => () => {},
    emit: async () => {},
  });
  return { core, calls, sent: (key) => calls.filter(([k]) => k === key).map(([, args]) => args) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const day = 86_400_000;
const id = (letter) => letter.repeat(26);

beforeEach(() => {
  globalThis.localStorage = new MemoryStorage();
  forgetLocalMeetings();
  logged.length = 0;
});

describe("transcript lines of a chunk", () => {
  const chunk = {
    channel: "me",
    seq: 3,
    start_ms: 60_000,
    wall_ms: 1_000_000,
    duration_ms: 30_000,
    language: "de",
    status: "done",
    text: "Hallo. Ja.",
    turns: [[0, 1, " Hallo. "], [4_000, 2, "   "], [10_000, 2, "Ja."]],
  };

  test("each spoken turn is a line; a blank turn is left out and does not take an id", () => {
    assert.deepEqual(chunkLines(chunk), [
      { id: "me-3", chunk: "me-3", channel: "me", start_ms: 60_000, wall_ms: 1_000_000, duration_ms: 10_000, language: "de", who: 1, text: "Hallo." },
      { id: "me-3.1", chunk: "me-3", channel: "me", start_ms: 70_000, wall_ms: 1_010_000, duration_ms: 20_000, language: "de", who: 2, text: "Ja." },
    ]);
  });

  const cases = [
    ["a failed chunk is one gap", { ...chunk, status: "failed" }, [{ id: "me-3", text: "", kind: "gap" }]],
    ["a pending chunk gives nothing", { ...chunk, status: "pending" }, []],
    ["a blank chunk gives nothing", { ...chunk, text: "  " }, []],
    ["without turns the whole text, 30 s by default", { channel: "them", seq: 0, status: "done", text: " Hi " }, [{ id: "them-0", text: "Hi", duration_ms: 30_000, wall_ms: null }]],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => {
      const lines = chunkLines(input);
      assert.equal(lines.length, expected.length);
      lines.forEach((line, i) => {
        for (const [field, value] of Object.entries(expected[i])) assert.deepEqual(line[field], value, field);
      });
    });
  }
});

describe("records of the core and the service", () => {
  test("a finished local meeting is ready while only here and processing once sent; it is kept 30 days", () => {
    const local = { id: "L", title: "T", started_ms: 1000, ended_ms: 5000, status: "finished", duration_ms: 4000 };
    for (const [upload, status] of [["local", "ready"], ["gone", "ready"], ["pending", "processing"], ["done", "processing"]]) {
      assert.equal(meetingFromLocal({ ...local, kind: "call", upload }).status, status, upload);
    }
    const room = meetingFromLocal({ ...local, kind: "in_person", status: "interrupted", upload: "local" });
    assert.deepEqual([room.status, room.source_app, room.audio_until], ["interrupted", "In person", 1000 + 30 * day]);
  });

  test("a server meeting: default title, kind, duration, languages; details only with chunks", () => {
    const plain = meetingFromServer({ id: "S", title: "", source_app: "In person", started_at: 1000, ended_at: 61_000, language: "fr", attendees: [] });
    assert.deepEqual(
      [plain.title, plain.kind, plain.duration_ms, plain.languages, plain.notes, plain.parts_total, "attendees" in plain, plain.audio_until],
      ["Meeting", "in_person", 60_000, ["fr"], null, 0, false, null],
    );
    assert.equal(meetingFromServer({ id: "S", started_at: 1000, ended_at: null }).duration_ms, 0);
    const detailed = meetingFromServer({
      id: "S",
      source_app: "Zoom",
      languages: ["hi", "en"],
      chunks: [{ channel: "me", seq: 0, status: "done", text: "a" }, { channel: "them", seq: 0, status: "failed" }, { channel: "me", seq: 1, status: "queued" }],
      notes: { content: { summary: [{ text: "We agreed", t_ms: 5 }], action_items: [{ text: "Send", t_ms: 9, owner: "Speaker 2", due: "2026-11-03" }] } },
      attendees: ["Ada"],
    });
    assert.deepEqual([detailed.kind, detailed.languages, detailed.parts_done, detailed.parts_total, detailed.attendees], ["call", ["hi", "en"], 2, 3, ["Ada"]]);
    assert.deepEqual(detailed.notes.action_items, [{ text: "Send", t_ms: 9, owner: "Speaker 2", due: "2026-11-03" }]);
    assert.deepEqual(detailed.notes.decisions, []);
    assert.equal(meetingFromServer({ title: "no id" }), null);
  });
});

describe("speakers", () => {
  const line = (channel, who) => ({ id: "x", chunk: "x", channel, start_ms: 0, wall_ms: null, duration_ms: 0, text: "t", ...(who === undefined ? {} : { who }) });
  const call = { ...meetingFromServer({ id: "M" }), speakers: { s2: " Ada ", me: "  " } };

  test("names given, numbered speakers, the channels", () => {
    const room = { ...call, kind: "in_person" };
    for (const [meeting, key, name] of [[call, "s2", "Ada"], [call, "s7", "Speaker 7"], [call, "them", "Them"], [call, "me", "Me"], [room, "me", "Room"]]) {
      assert.equal(speakerName(meeting, key), name, key);
    }
  });

  test("references in notes", () => {
    for (const [reference, key] of [["Speaker 2", "s2"], [" speaker  10 ", "s10"], ["ME", "me"], ["them", "them"], ["Ada", null], ["Speaker", null], ["Speaker 2b", null]]) {
      assert.equal(speakerReference(reference), key, reference);
    }
    assert.equal(withSpeakerNames(call, "Speaker 2 asks Speaker 3; Speaker 22 agrees"), "Ada asks Speaker 3; Speaker 22 agrees");
  });

  test("the people of a meeting: channels where they stand for someone, then the numbers in order", () => {
    const people = (kind, lines) => meetingPeople({ ...call, kind, transcript: lines });
    assert.deepEqual(people("call", [line("them", 3), line("them", 1), line("me")]), ["me", "s1", "s3"]);
    assert.deepEqual(people("call", [line("them", 1), line("them")]), ["me", "them", "s1"]);
    assert.deepEqual(people("call", []), ["me", "them"]);
    assert.deepEqual(people("in_person", [line("me", 2)]), ["s2"]);
    assert.deepEqual(people("in_person", [{ ...line("me"), kind: "gap" }]), ["me"]);
  });
});

describe("times and durations", () => {
  test("wall clock follows the lines' offsets, which only ever grow", () => {
    // Wall times count from the meeting's start, like recording times; a pause puts them ahead.
    const at = (start, wall) => ({ id: "x", chunk: "x", channel: "me", start_ms: start, wall_ms: wall, duration_ms: 0, text: "t" });
    const started = 1_000_000;
    // 60 s of pause after 10 s; a later line claiming a smaller offset does not take it back.
    const transcript = [at(70_000, 100_000), at(10_000, 10_000), at(40_000, 100_000), at(5_000, null)];
    const wall = wallClockOf({ ...meetingFromServer({ id: "M", started_at: started }), transcript });
    for (const [t, shown] of [[0, 0], [10_000, 10_000], [39_999, 39_999], [40_000, 100_000], [80_000, 140_000]]) {
      assert.equal(wall(t), started + shown, `t=${t}`);
    }
    const behind = { ...meetingFromServer({ id: "M", started_at: started }), transcript: [at(10_000, 5_000)] };
    assert.equal(wallClockOf(behind)(20_000), started + 20_000);
  });

  test("durations", () => {
    for (const [ms, text] of [[0, "0:00"], [59_999, "0:59"], [723_000, "12:03"], [3_600_000, "1:00:00"], [3_723_000, "1:02:03"], [-5, "0:00"]]) {
      assert.equal(formatDuration(ms), text, String(ms));
    }
  });
});

describe("texts", () => {
  test("upload status", () => {
    const safe = " Recordings are safe on this computer.";
    for (const [payload, text] of [
      [null, null],
      [{ state: "offline", pending: 1 }, `Offline: 1 meeting waits to be sent.${safe}`],
      [{ state: "offline", pending: 3 }, `Offline: 3 meetings wait to be sent.${safe}`],
      [{ state: "offline", pending: 0 }, `Offline: meetings wait to be sent.${safe}`],
      [{ state: "busy", pending: 2 }, `Vesk's server is busy: sending again in a moment.${safe}`],
      [{ state: "server_unavailable" }, "Vesk's server doesn't take meetings for your account yet. Recordings stay on this computer."],
      [{ state: "auth_required" }, `Sign in again to send your meetings.${safe}`],
      [{ state: "idle", pending: 1 }, "Sending 1 meeting to Vesk's server…"],
      [{ state: "idle", pending: 0 }, null],
    ]) {
      assert.equal(uploadStatusText(payload), text, JSON.stringify(payload));
    }
  });

  test("meeting languages: the likely ones first without repeats, then the table in name order", () => {
    const options = meetingLanguageOptions("fr", ["de", "en", "hi+en"]);
    assert.deepEqual(options.slice(0, 5), [
      { value: "auto", label: "Auto-detect" },
      { value: "hi+en", label: "Hindi + English" },
      { value: "de", label: "German" },
      { value: "en", label: "English" },
      { value: "fr", label: "French" },
    ]);
    const rest = options.slice(5).map((option) => option.value);
    assert.deepEqual(rest, k_languages.map((l) => l.code).filter((code) => !["de", "en", "fr"].includes(code)));
    assert.equal(meetingLanguageOptions("xx+en", [])[3].label, "xx + English");
  });

  test("the consent record counts only in its own version", () => {
    const record = { version: "2026-10-06", at: 5, note: "Hi all", remind: false };
    assert.deepEqual(parseConsentRecord(JSON.stringify(record)), record);
    for (const stored of [null, "{", "[]", JSON.stringify({ ...record, version: "2025-01-01" })]) {
      assert.equal(parseConsentRecord(stored), null, String(stored));
    }
  });

  test("list problems and retry delays of the service's errors", () => {
    for (const [error, problem, delay] of [
      ["http_429 retry_after=900", null, 300_000],
      ["http_429 retry_after=0", null, 1_000],
      ["http_429 retry_after=12", null, 12_000],
      ["http_429", null, 5_000],
      ["offline", "offline", null],
      ["auth-required", null, null],
      ["not_found", null, null],
      ["unknown command: meetings_api", null, null],
      ["http_503", "server", null],
    ]) {
      assert.deepEqual([listProblemOf(error), listRetryDelayOf(error)], [problem, delay], error);
    }
  });
});

describe("server list", () => {
  test("pages on by cursor; a later page's copy wins and deleted meetings are left out", async () => {
    const { core, calls } = fakeCore({
      "GET /meetings?since=0&limit=500": { meetings: [{ id: "A", title: "old" }, { id: "B", deleted_at: 5 }, { id: "C" }], has_more: true, cursor: "c1" },
      "GET /meetings?since=c1&limit=500": { meetings: [{ id: "A", title: "new" }, { id: "D", deleted_at: null }], has_more: false, cursor: "c2" },
    });
    const meetings = await fetchServerMeetings(core);
    assert.deepEqual(meetings.map((m) => [m.id, m.title]), [["A", "new"], ["C", undefined], ["D", undefined]]);
    assert.equal(calls.length, 2);
  });

  test("stops after 20 pages", async () => {
    // Every page says there is more; the cursor is the page number.
    const pages = new Proxy({}, {
      get: (_, key) => {
        const cursor = /since=(\d+)&/.exec(String(key));
        return cursor === null ? undefined : { meetings: [{ id: `M${cursor[1]}` }], has_more: true, cursor: Number(cursor[1]) + 1 };
      },
    });
    const { core, calls } = fakeCore(pages);
    assert.equal((await fetchServerMeetings(core)).length, 20);
    assert.equal(calls.length, 20);
  });
});

describe("merged meetings", () => {
  const local = (letter, status, upload, extra = {}) => ({
    id: id(letter), title: `local ${letter}`, kind: "call", started_ms: 10 * day, ended_ms: 10 * day + 600_000, status, duration_ms: 600_000, upload, ...extra,
  });
  const server = (letter, status, extra = {}) => ({ id: id(letter), title: `server ${letter}`, started_at: 10 * day, ended_at: 10 * day + 900_000, status, updated_at: `u-${letter}`, ...extra });
  const detail = (letter, status) => ({ ...server(letter, status), chunks: [{ channel: "me", seq: 0, status: "done", text: `said in ${letter}` }], notes: { content: { summary: [] } } });
  const listing = (...meetings) => ({ "GET /meetings?since=0&limit=500": { meetings, has_more: false } });
  const byId = (meetings) => Object.fromEntries(meetings.map((m) => [m.id[0], m]));

  test("with the service's list: gone, live, refreshed details, server-only meetings and stale saved copies", async () => {
    const { core, sent } = fakeCore({
      meeting_list_local: [
        local("A", "finished", "done"),
        local("B", "recording", "pending", { ended_ms: null, duration_ms: 42_000 }),
        local("C", "finished", "pending"),
      ],
      ...listing(server("B", "processing"), server("C", "ready"), server("D", "transcribed")),
      meeting_cache_load: [{ meeting: { id: id("E"), title: "stale" }, updated_at: "u" }, { meeting: { title: "no id" }, updated_at: "x" }],
      meeting_cache_save: null,
      [`GET /meetings/${id("C")}`]: detail("C", "ready"),
    });
    const meetings = byId(await loadMeetings(core));

    assert.deepEqual(Object.keys(meetings), ["A", "B", "C", "D"]);
    assert.deepEqual([meetings.A.upload, meetings.A.status], ["gone", "ready"]);
    assert.deepEqual([meetings.B.status, meetings.B.duration_ms, meetings.B.ended_at, meetings.B.title], ["recording", 42_000, null, "server B"]);
    assert.deepEqual([meetings.C.status, meetings.C.transcript.map((l) => l.text), meetings.C.upload, meetings.C.audio_until], ["ready", ["said in C"], "pending", 40 * day]);
    assert.deepEqual([meetings.D.status, meetings.D.audio_until], ["transcribed", null]);
    assert.deepEqual(
      sent("meeting_cache_save").map((args) => [args.id[0], args.entry?.updated_at ?? null]),
      [["E", null], ["C", "u-C"]],
    );
    assert.equal(listProblem(), null);
  });

  test("a failed list keeps the local upload states and shows the saved copies, with the problem", async () => {
    const answers = {
      meeting_list_local: [local("A", "finished", "done"), local("C", "finished", "done")],
      "GET /meetings?since=0&limit=500": () => {
        throw "offline";
      },
      meeting_cache_load: [
        { meeting: meetingFromServer(detail("C", "ready")), updated_at: "u-C" },
        { meeting: meetingFromServer(detail("F", "failed")), updated_at: "u-F" },
      ],
    };
    const meetings = byId(await loadMeetings(fakeCore(answers).core));
    assert.deepEqual(Object.keys(meetings), ["A", "C", "F"]);
    assert.deepEqual([meetings.A.upload, meetings.A.status], ["done", "processing"]);
    assert.deepEqual([meetings.C.status, meetings.C.transcript.length], ["ready", 1]);
    assert.deepEqual([meetings.F.status, meetings.F.audio_until], ["failed", null]);
    assert.deepEqual([listProblem(), listRetryDelay()], ["offline", null]);
    await settle();
    assert.deepEqual(logged, ["[meetings] server list failed: offline"]);
  });

  test("a rate-limited list asks for a retry; the next good list clears it", async () => {
    let limited = true;
    const answers = {
      meeting_list_local: [],
      "GET /meetings?since=0&limit=500": () => {
        if (limited) throw "http_429 retry_after=900";
        return { meetings: [], has_more: false };
      },
      meeting_cache_load: [],
    };
    const { core } = fakeCore(answers);
    await loadMeetings(core);
    assert.deepEqual([listProblem(), listRetryDelay()], [null, 300_000]);
    limited = false;
    await loadMeetings(core);
    assert.deepEqual([listProblem(), listRetryDelay()], [null, null]);
  });

  test("saved copies are read once and kept up to date; what the user added here lies over every meeting", async () => {
    globalThis.localStorage.setItem(`vesk.meetings.m.${id("C")}`, JSON.stringify({ title: "Renamed", speakers: { s1: "Ada" } }));
    globalThis.localStorage.setItem(`vesk.meetings.m.${id("D")}`, "{not json");
    const { core, sent } = fakeCore({
      meeting_list_local: [],
      ...listing(server("C", "ready"), server("D", "ready")),
      meeting_cache_load: [{ meeting: meetingFromServer(detail("C", "ready")), updated_at: "u-C" }],
      meeting_cache_save: null,
      [`GET /meetings/${id("D")}`]: detail("D", "ready"),
    });
    const first = byId(await loadMeetings(core));
    const second = byId(await loadMeetings(core));
    assert.equal(sent("meeting_cache_load").length, 1);
    // C's saved copy is current; only D is fetched, and only once.
    assert.deepEqual(sent(`GET /meetings/${id("C")}`), []);
    assert.equal(sent(`GET /meetings/${id("D")}`).length, 1);
    for (const meetings of [first, second]) {
      assert.deepEqual([meetings.C.title, meetings.C.speakers], ["Renamed", { s1: "Ada" }]);
      assert.deepEqual([meetings.D.title, meetings.D.transcript.length], ["server D", 1]);
    }
  });

  test("a failing local list fails the load", async () => {
    const { core } = fakeCore({ meeting_list_local: () => { throw "meetings_disabled"; }, ...listing(), meeting_cache_load: [] });
    await assert.rejects(loadMeetings(core), (error) => error === "meetings_disabled");
  });
});

describe("one meeting", () => {
  const path = `GET /meetings/${id("C")}`;
  const saved = { id: id("C"), title: "saved copy", status: "ready" };

  test("is fetched and saved with its update time", async () => {
    const { core, sent } = fakeCore({ [path]: { id: id("C"), title: "fresh", chunks: [], updated_at: 7 }, meeting_cache_save: null });
    assert.equal((await openMeeting(core, id("C"))).title, "fresh");
    assert.deepEqual(sent("meeting_cache_save")[0].entry.updated_at, 7);
  });

  test("falls back to the saved copy, is null without the feature, and passes on other failures", async () => {
    const failing = (error, cache) =>
      fakeCore({ [path]: () => { throw error; }, meeting_cache_load: cache }).core;
    assert.equal((await openMeeting(failing("offline", [{ meeting: saved, updated_at: 1 }]), id("C"))).title, "saved copy");
    assert.equal(await openMeeting(failing("not_found", []), id("C")), null);
    forgetLocalMeetings();
    await assert.rejects(openMeeting(failing("http_500", []), id("C")), (error) => error === "http_500");
    await settle();
    assert.deepEqual(logged, ["[meetings] get failed, showing the saved copy: offline"]);
  });
});

describe("deleting and local notes", () => {
  const key = `vesk.meetings.m.${id("A")}`;
  const deleting = (serverError) =>
    fakeCore({
      meeting_delete: null,
      [`DELETE /meetings/${id("A")}`]: () => {
        if (serverError) throw serverError;
        return null;
      },
      meeting_cache_save: null,
    });

  test("a meeting the service never had still loses its local notes", async () => {
    globalThis.localStorage.setItem(key, "{}");
    const { core, sent } = deleting("not_found");
    await deleteMeeting(core, id("A"));
    assert.equal(globalThis.localStorage.getItem(key), null);
    assert.deepEqual(sent("meeting_delete"), [{ id: id("A") }]);
    assert.deepEqual(sent("meeting_cache_save"), [{ id: id("A"), entry: null }]);
  });

  test("any other failure is passed on and the notes stay", async () => {
    globalThis.localStorage.setItem(key, "{}");
    await assert.rejects(deleteMeeting(deleting("http_500").core, id("A")), (error) => error === "http_500");
    assert.equal(globalThis.localStorage.getItem(key), "{}");
  });

  test("updates merge into what is stored; a new title also goes to the service", async () => {
    const { core, sent } = fakeCore({ [`PATCH /meetings/${id("A")}`]: () => { throw "not_found"; } });
    await updateLocalMeeting(core, id("A"), { own_notes: [{ at_ms: 5, text: "hi" }] });
    await updateLocalMeeting(core, id("A"), { title: "Plan", speakers: { s1: "Ada" } });
    assert.deepEqual(JSON.parse(globalThis.localStorage.getItem(key)), { own_notes: [{ at_ms: 5, text: "hi" }], title: "Plan", speakers: { s1: "Ada" } });
    assert.deepEqual(sent(`PATCH /meetings/${id("A")}`), [{ title: "Plan" }]);
    const refused = fakeCore({ [`PATCH /meetings/${id("A")}`]: () => { throw "offline"; } });
    await assert.rejects(updateLocalMeeting(refused.core, id("A"), { title: "X" }), (error) => error === "offline");
  });

  test("forgetting removes every meeting's notes and nothing else, and reads the saved copies again", async () => {
    globalThis.localStorage.setItem(key, "{}");
    globalThis.localStorage.setItem("vesk.meetings.kind", "in_person");
    const { core, sent } = fakeCore({ meeting_list_local: [], "GET /meetings?since=0&limit=500": { meetings: [] }, meeting_cache_load: [] });
    await loadMeetings(core);
    forgetLocalMeetings();
    await loadMeetings(core);
    assert.deepEqual([...globalThis.localStorage.items.keys()], ["vesk.meetings.kind"]);
    assert.equal(sent("meeting_cache_load").length, 2);
  });
});

describe("transcript updates", () => {
  test("asks from the cursor and tells what was dropped and how far behind it is", async () => {
    const { core, calls } = fakeCore({
      [`GET /meetings/${id("A")}/transcript?since=c7`]: {
        chunks: [{ channel: "me", seq: 3, status: "done", text: "" }, { channel: "them", seq: 1, status: "done", text: "Hello" }],
        cursor: "c8",
        progress: { pending: true, lag_ms: 12_400 },
      },
      [`GET /meetings/${id("A")}/transcript`]: { chunks: [], cursor: "c1", progress: { pending: false, lag_ms: 9_000 } },
    });
    const update = await fetchTranscript(core, id("A"), "c7");
    assert.deepEqual([update.lines.map((l) => l.id), update.dropped, update.cursor, update.behind_s], [["them-1"], ["me-3"], "c8", 12]);
    assert.deepEqual(await fetchTranscript(core, id("A"), null), { lines: [], dropped: [], cursor: "c1", behind_s: 0 });
    assert.equal(calls.length, 2);
  });
});
