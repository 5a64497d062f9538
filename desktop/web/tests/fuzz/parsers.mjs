// Hostile input for the page's own readers: the release-text markup reader,
// the feed's notes, the glossary file reader and every decoder of what the
// core answers or sends. Each input (a file's bytes) goes to every reader,
// as text and, where it reads as JSON, as the value; a reader fails the run
// when it throws anything but its documented refusal, or when what it
// answers breaks the next step that uses it (the meeting's Markdown, the
// account's lines, the history rows).

import fs from "node:fs";
import path from "node:path";

import { accountView, parseTeam, planLine, teamSubtitle, usagePercent } from "../../src/account/profile.ts";
import { stackHint, describeUnhandledRejection } from "../../src/diagnostics.ts";
import { readDictionary, readGlossary, learnedSummary, learnedStatus } from "../../src/dictionary/entries.ts";
import { parseGlossaryCsv, readGlossaryFile } from "../../src/dictionary/glossaryFile.ts";
import { draftItems, formatDuration, formatSize, sendSummary, k_kinds } from "../../src/feedback/model.ts";
import { syncFailureKind } from "../../src/history/model.ts";
import { toRow } from "../../src/history/rows.ts";
import { meetingStartRequest, navigationFor, parseAuthState } from "../../src/main/shell.ts";
import { meetingMarkdown } from "../../src/meetings/markdown.ts";
import {
  chunkLines,
  fields,
  meetingFromCache,
  meetingFromServer,
  parseConsentGiven,
  parseLocalMeeting,
  parseLocalMeetings,
  parseNotes,
  serverUpdatedAt,
  uploadStatusText,
} from "../../src/meetings/model.ts";
import { readingOf } from "../../src/meetings/window/levels.ts";
import { asCombo, promptCombo } from "../../src/panels/combo.ts";
import { asCodePair, parseModePayload } from "../../src/panels/pairs.ts";
import { parsePreview } from "../../src/panels/preview.ts";
import { levelValue } from "../../src/pill/meter.ts";
import { countWords, parseCallOffer, translateLabelFromEvent, translatePairLabel } from "../../src/pill/texts.ts";
import { carriedTab } from "../../src/settings/tabs.tsx";
import { parseTheme } from "../../src/theme.ts";
import { plainText } from "../../src/update/markup.ts";
import { notesFromBody } from "../../src/update/notes.ts";

const k_now = Date.UTC(2026, 9, 10, 12, 0, 0);

// Readers of a value that came over the wire (JSON), each with the step that
// uses what it answers.
const k_value_readers = {
  parseTheme,
  draftItems: (v) => {
    const items = draftItems(v);
    for (const item of items) {
      formatSize(item.bytes);
      if (item.duration_ms !== null) formatDuration(item.duration_ms);
    }
    sendSummary(k_kinds[0], "", items, true);
  },
  readingOf,
  fields,
  parseLocalMeeting,
  parseLocalMeetings,
  meetingFromServer: (v) => {
    const meeting = meetingFromServer(v);
    if (meeting !== null) {
      meetingMarkdown(meeting, true);
      meetingMarkdown(meeting, false);
    }
  },
  meetingFromCache: (v) => {
    const meeting = meetingFromCache(v);
    if (meeting !== null) meetingMarkdown(meeting, true);
  },
  serverUpdatedAt,
  parseNotes,
  chunkLines,
  parseConsentGiven,
  uploadStatusText,
  accountView: (v) => {
    const view = accountView(v);
    planLine(view);
    usagePercent(view);
  },
  parseTeam: (v) => teamSubtitle(parseTeam(v)),
  asCombo,
  promptCombo,
  parsePreview,
  asCodePair,
  parseModePayload,
  readGlossary,
  readDictionary: (v) => {
    const entries = readDictionary(v);
    if (entries !== null) {
      learnedSummary(entries);
      for (const entry of entries) learnedStatus(entry);
    }
  },
  carriedTab,
  stackHint,
  describeUnhandledRejection,
  parseCallOffer,
  translatePairLabel,
  translateLabelFromEvent,
  countWords,
  levelValue,
  parseAuthState,
  navigationFor: (v) => navigationFor(v, k_now),
  meetingStartRequest: (v) => meetingStartRequest(v, k_now),
  // The history list's rows from its answer, as the history model reads it:
  // an answer that is no list is refused before this step.
  historyRows: (v) => {
    if (Array.isArray(v)) v.filter((e) => typeof e === "object" && e !== null).map(toRow);
  },
};

// Readers of text.
const k_text_readers = {
  plainText,
  notesFromBody,
  syncFailureKind,
  parseGlossaryCsv,
  readGlossaryCsvFile: (t) => readGlossaryFile("terms.csv", t),
  // Documented: bad JSON throws (a SyntaxError of JSON.parse).
  readGlossaryJsonFile: (t) => {
    try {
      readGlossaryFile("terms.json", t);
    } catch (error) {
      if (!(error instanceof SyntaxError)) throw error;
    }
  },
};

export const k_reader_names = [...Object.keys(k_value_readers), ...Object.keys(k_text_readers)];

const decoder = new TextDecoder("utf-8", { fatal: false });

function parsed(text) {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

/** Feeds one input to every reader; answers the failures as "reader: error" lines. */
export function feed(bytes) {
  const text = decoder.decode(bytes);
  const json = parsed(text);
  const failures = [];
  const attempt = (name, run) => {
    try {
      run();
    } catch (error) {
      failures.push(`${name}: ${error && error.stack ? error.stack : String(error)}`);
    }
  };
  for (const [name, read] of Object.entries(k_text_readers)) attempt(name, () => read(text));
  for (const [name, read] of Object.entries(k_value_readers)) {
    attempt(name, () => read(text));
    if (json.ok) attempt(name, () => read(json.value));
  }
  return failures;
}

/** The corpus's files, in name order. */
export function corpusFiles(dir) {
  return fs
    .readdirSync(dir)
    .filter((name) => fs.statSync(path.join(dir, name)).isFile())
    .sort()
    .map((name) => path.join(dir, name));
}

/** Every corpus file once; answers the failures, each naming its file. */
export function runCorpus(dir) {
  const failures = [];
  for (const file of corpusFiles(dir)) for (const f of feed(fs.readFileSync(file))) failures.push(`${path.basename(file)}: ${f}`);
  return failures;
}

// A small seeded generator (mulberry32), so a run is repeated by its seed.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const k_odd_values = [
  null,
  true,
  false,
  0,
  -0,
  -1,
  1e308,
  -1e308,
  2 ** 53 + 1,
  0.5,
  "",
  " ",
  "\u0000",
  "\ud800",
  "<script>alert(1)</script>",
  "&#x110000;&#0;&amp",
  "a".repeat(5000),
  "__proto__",
  "constructor",
  "toString",
  [],
  {},
  [[]],
  { __proto__: null },
];

function randomValue(rand, depth) {
  const r = rand();
  if (r < 0.4 || depth > 3) return k_odd_values[Math.floor(rand() * k_odd_values.length)];
  if (r < 0.55) return Math.floor(rand() * 2 ** 32) - 2 ** 31;
  if (r < 0.7) return String.fromCharCode(...Array.from({ length: Math.floor(rand() * 12) }, () => Math.floor(rand() * 0x10000)));
  if (r < 0.85) return Array.from({ length: Math.floor(rand() * 4) }, () => randomValue(rand, depth + 1));
  const o = {};
  for (let i = Math.floor(rand() * 4); i > 0; i--) setMember(o, randomKey(rand), randomValue(rand, depth + 1));
  return o;
}

// Member names the readers look for, and some that objects already have.
const k_keys = ["id", "title", "name", "text", "code", "kind", "state", "status", "role", "bytes", "email", "entries",
  "segments", "start", "end", "speaker", "language", "from", "to", "tab", "nav", "level", "value", "created_at",
  "updated_at", "notes", "transcript", "__proto__", "constructor", "toString", "length", ""];

function randomKey(rand) {
  return rand() < 0.85 ? k_keys[Math.floor(rand() * k_keys.length)] : String(Math.floor(rand() * 100));
}

// An own member even for "__proto__", as JSON.parse makes it.
function setMember(o, key, value) {
  Object.defineProperty(o, key, { value, enumerable: true, writable: true, configurable: true });
}

// Replaces, adds or removes one member somewhere inside the value.
function mutateValue(value, rand, depth = 0) {
  if (value === null || typeof value !== "object" || depth > 6 || rand() < 0.25) return randomValue(rand, 0);
  const keys = Object.keys(value);
  if (Array.isArray(value)) {
    const copy = value.slice();
    const op = rand();
    if (op < 0.2 || copy.length === 0) copy.splice(Math.floor(rand() * (copy.length + 1)), 0, randomValue(rand, 0));
    else if (op < 0.35) copy.splice(Math.floor(rand() * copy.length), 1);
    else if (op < 0.45) copy.push(copy[Math.floor(rand() * copy.length)]);
    else {
      const i = Math.floor(rand() * copy.length);
      copy[i] = mutateValue(copy[i], rand, depth + 1);
    }
    return copy;
  }
  const copy = {};
  for (const k of keys) setMember(copy, k, value[k]);
  const op = rand();
  if (op < 0.2 || keys.length === 0) setMember(copy, randomKey(rand), randomValue(rand, 0));
  else if (op < 0.35) delete copy[keys[Math.floor(rand() * keys.length)]];
  else {
    const k = keys[Math.floor(rand() * keys.length)];
    setMember(copy, k, mutateValue(copy[k], rand, depth + 1));
  }
  return copy;
}

function mutateBytes(bytes, rand, pool) {
  const out = Array.from(bytes);
  for (let n = 1 + Math.floor(rand() * 6); n > 0; n--) {
    const op = rand();
    const at = Math.floor(rand() * (out.length + 1));
    if (op < 0.3 && out.length > 0) out[Math.min(at, out.length - 1)] = Math.floor(rand() * 256);
    else if (op < 0.5) out.splice(at, 0, Math.floor(rand() * 256));
    else if (op < 0.65 && out.length > 0) out.splice(at, 1 + Math.floor(rand() * 8));
    else {
      const other = pool[Math.floor(rand() * pool.length)];
      const from = Math.floor(rand() * Math.max(1, other.length));
      out.splice(at, 0, ...other.subarray(from, from + Math.floor(rand() * 32)));
    }
  }
  return Uint8Array.from(out);
}

/**
 * Mutates the corpus's inputs for `seconds`, seeded; the first failing input
 * is written to `failedDir` (when given). Answers runs, failures and that file.
 */
export function fuzzFor(dir, seconds, seed, failedDir) {
  const rand = generator(seed);
  const pool = corpusFiles(dir).map((file) => new Uint8Array(fs.readFileSync(file)));
  if (pool.length === 0) pool.push(new Uint8Array());
  const encoder = new TextEncoder();
  const end = Date.now() + seconds * 1000;
  let runs = 0;
  while (Date.now() < end) {
    const base = pool[Math.floor(rand() * pool.length)];
    let input;
    const value = parsed(decoder.decode(base));
    if (value.ok && rand() < 0.6) {
      let v = value.value;
      for (let n = 1 + Math.floor(rand() * 3); n > 0; n--) v = mutateValue(v, rand);
      input = encoder.encode(JSON.stringify(v) ?? "null");
    } else {
      input = mutateBytes(base, rand, pool);
    }
    runs++;
    const failures = feed(input);
    if (failures.length > 0) {
      let file = null;
      if (failedDir) {
        fs.mkdirSync(failedDir, { recursive: true });
        file = path.join(failedDir, `failed-${seed}-${runs}`);
        fs.writeFileSync(file, input);
      }
      return { runs, failures, file };
    }
    // Inputs that read as JSON join the pool now and then, so that mutations build on each other.
    if (rand() < 0.01 && pool.length < 2000) pool.push(input);
  }
  return { runs, failures: [], file: null };
}
