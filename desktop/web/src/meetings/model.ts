/**
 * The meeting record every meetings screen and the meeting window show, and the
 * pure rules around it: how the core's and the service's records become one, the
 * names of speakers, times, durations and the texts the screens share. Nothing
 * here talks to the core; data.ts does.
 */

import { k_languages, languageName } from "../settings/languages";

export type MeetingKind = "call" | "in_person";
export type Channel = "me" | "them";

export interface OwnNote {
  at_ms: number;
  text: string;
}

export interface NoteItem {
  text: string;
  /** Recording time of the source in the transcript. */
  t_ms: number;
  quote?: string;
}

export interface ActionItem extends NoteItem {
  /** A name or a speaker reference such as "Speaker 2", "me" or "them". */
  owner?: string;
  /** A calendar date written year-month-day. */
  due?: string;
  /** The deadline as it was said. */
  due_phrase?: string;
}

export interface MeetingNotes {
  summary: NoteItem[];
  decisions: NoteItem[];
  action_items: ActionItem[];
  open_questions: NoteItem[];
}

export type ConsentKind = "note" | "said" | "self";

export interface ConsentGiven {
  kind: ConsentKind;
  at: number;
}

export interface TranscriptLine {
  id: string;
  /** The channel, "-" and the sequence number, such as me-3. */
  chunk: string;
  channel: Channel;
  start_ms: number;
  wall_ms: number | null;
  duration_ms: number;
  language?: string;
  /** The speaker number the service found. */
  who?: number;
  text: string;
  /** "gap" for a part that could not be transcribed. */
  kind?: "gap";
}

export interface MeetingView {
  id: string;
  title: string;
  kind: MeetingKind;
  source_app: string | null;
  started_at: number;
  duration_ms: number;
  ended_at: number | null;
  status: string;
  languages: string[];
  consent: ConsentGiven | null;
  /** Key "s" + speaker number, or a channel, to the name given. */
  speakers: Record<string, string>;
  own_notes: OwnNote[];
  notes: MeetingNotes | null;
  transcript: TranscriptLine[];
  /** Until when the recording is kept on this computer; null when it is not here. */
  audio_until: number | null;
  /** "local", "gone", "done", "parked" (held back after the service kept refusing it) or "pending". */
  upload: string;
  progress: Record<string, unknown> | null;
  parts_done: number;
  parts_total: number;
  attendees?: string[];
  /** Why the recording on this computer stopped ("user", "error", …); absent or null when it does not say. */
  stop_reason?: string | null;
}

/** What this computer keeps of a meeting beside the core's and the service's copies. */
export interface StoredMeeting {
  own_notes?: OwnNote[];
  consent?: ConsentGiven | null;
  speakers?: Record<string, string>;
  title?: string;
}

/** One local meeting as the core lists it. */
export interface LocalMeeting {
  id: string;
  title: string;
  kind: MeetingKind;
  started_ms: number;
  ended_ms: number | null;
  status: string;
  /** Why the recording stopped; null while it records or when it was interrupted. */
  stop_reason: string | null;
  duration_ms: number;
  upload: string;
}

/** A local recording counts as kept for this long after its start. */
export const k_local_keep_ms = 30 * 86_400_000;
export const k_in_person_app = "In person";
const k_chunk_default_ms = 30_000;

// ---- reading what the core and the service send

export type Fields = Record<string, unknown>;

/** A JSON object, or null for anything else (arrays included). */
export function fields(value: unknown): Fields | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Fields) : null;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function optionalText(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function finite(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

/** The service may write times as numbers of ms or as date texts. */
function time(value: unknown): number | null {
  if (typeof value === "string" && value !== "") {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? null : parsed;
  }
  return finite(value);
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string" && item !== "") : [];
}

function kindOf(value: unknown): MeetingKind {
  return value === "in_person" ? "in_person" : "call";
}

export function parseLocalMeeting(value: unknown): LocalMeeting | null {
  const record = fields(value);
  if (record === null || typeof record.id !== "string" || record.id === "") return null;
  return {
    id: record.id,
    title: text(record.title),
    kind: kindOf(record.kind),
    started_ms: finite(record.started_ms) ?? 0,
    ended_ms: finite(record.ended_ms),
    status: text(record.status),
    stop_reason: typeof record.stop_reason === "string" ? record.stop_reason : null,
    duration_ms: finite(record.duration_ms) ?? 0,
    upload: text(record.upload),
  };
}

export function parseLocalMeetings(value: unknown): LocalMeeting[] {
  if (!Array.isArray(value)) return [];
  return value.map(parseLocalMeeting).filter((meeting): meeting is LocalMeeting => meeting !== null);
}

function emptyView(id: string): MeetingView {
  return {
    id,
    title: "",
    kind: "call",
    source_app: null,
    started_at: 0,
    duration_ms: 0,
    ended_at: null,
    status: "",
    languages: [],
    consent: null,
    speakers: {},
    own_notes: [],
    notes: null,
    transcript: [],
    audio_until: null,
    upload: "local",
    progress: null,
    parts_done: 0,
    parts_total: 0,
  };
}

/** A local meeting as the screens show it before the service says more. */
export function meetingFromLocal(local: LocalMeeting): MeetingView {
  const uploaded = local.upload !== "local" && local.upload !== "gone";
  return {
    ...emptyView(local.id),
    title: local.title,
    kind: local.kind,
    source_app: local.kind === "in_person" ? k_in_person_app : null,
    started_at: local.started_ms,
    duration_ms: local.duration_ms,
    ended_at: local.ended_ms,
    status: local.status === "finished" ? (uploaded ? "processing" : "ready") : local.status,
    audio_until: local.started_ms + k_local_keep_ms,
    upload: local.upload,
    stop_reason: local.stop_reason,
  };
}

/** The service's record of a meeting; null when it has no id. Only a record with chunks carries details. */
export function meetingFromServer(value: unknown): MeetingView | null {
  const record = fields(value);
  if (record === null || typeof record.id !== "string" || record.id === "") return null;
  const sourceApp = typeof record.source_app === "string" ? record.source_app : null;
  const started = time(record.started_at) ?? 0;
  const ended = time(record.ended_at);
  const languages = texts(record.languages);
  const language = text(record.language);
  const view: MeetingView = {
    ...emptyView(record.id),
    title: text(record.title) || "Meeting",
    kind: sourceApp === k_in_person_app ? "in_person" : "call",
    source_app: sourceApp,
    started_at: started,
    duration_ms: ended === null ? 0 : Math.max(0, ended - started),
    ended_at: ended,
    status: text(record.status),
    languages: languages.length > 0 ? languages : language !== "" ? [language] : [],
    // The service holds every meeting it lists.
    upload: "done",
  };
  const attendees = texts(record.attendees);
  if (attendees.length > 0) view.attendees = attendees;
  if (Array.isArray(record.chunks)) {
    const chunks = record.chunks.map(fields).filter((chunk): chunk is Fields => chunk !== null);
    view.notes = parseNotes(fields(record.notes)?.content);
    view.transcript = chunks.flatMap(chunkLines);
    view.progress = fields(record.progress);
    view.parts_done = chunks.filter((chunk) => chunk.status === "done" || chunk.status === "failed").length;
    view.parts_total = chunks.length;
  }
  return view;
}

/** A copy saved by the details cache; one from another version gets the fields it lacks. */
export function meetingFromCache(value: unknown): MeetingView | null {
  const record = fields(value);
  if (record === null || typeof record.id !== "string" || record.id === "") return null;
  const view = { ...emptyView(record.id), ...record } as MeetingView;
  // A copy from another version, or one damaged where it is kept, may hold any
  // shape: what the screens and the Markdown read is read again.
  view.title = text(record.title);
  view.started_at = finite(record.started_at) ?? 0;
  view.duration_ms = finite(record.duration_ms) ?? 0;
  view.languages = texts(record.languages);
  view.notes = parseNotes(record.notes);
  view.own_notes = Array.isArray(record.own_notes) ? record.own_notes.filter(isOwnNote) : [];
  view.transcript = Array.isArray(record.transcript) ? record.transcript.filter(isCachedLine) : [];
  const speakers = fields(record.speakers) ?? {};
  view.speakers = Object.fromEntries(Object.entries(speakers).filter((entry): entry is [string, string] => typeof entry[1] === "string"));
  return view;
}

function isOwnNote(value: unknown): value is OwnNote {
  const note = fields(value);
  return note !== null && typeof note.text === "string" && finite(note.at_ms) !== null;
}

function isCachedLine(value: unknown): value is TranscriptLine {
  const line = fields(value);
  return (
    line !== null &&
    typeof line.id === "string" &&
    typeof line.text === "string" &&
    (line.channel === "me" || line.channel === "them") &&
    finite(line.start_ms) !== null
  );
}

/** The service's `updated_at` of a record, as it was sent. */
export function serverUpdatedAt(value: unknown): unknown {
  return fields(value)?.updated_at ?? null;
}

function parseItem(value: unknown): ActionItem | null {
  const record = fields(value);
  if (record === null || typeof record.text !== "string") return null;
  const item: ActionItem = { text: record.text, t_ms: finite(record.t_ms) ?? 0 };
  const quote = optionalText(record.quote);
  if (quote !== undefined) item.quote = quote;
  const owner = optionalText(record.owner);
  if (owner !== undefined) item.owner = owner;
  const due = optionalText(record.due);
  if (due !== undefined) item.due = due;
  const phrase = optionalText(record.due_phrase);
  if (phrase !== undefined) item.due_phrase = phrase;
  return item;
}

function parseItems(value: unknown): ActionItem[] {
  return Array.isArray(value) ? value.map(parseItem).filter((item): item is ActionItem => item !== null) : [];
}

/** The notes the service wrote; null when there are none. */
export function parseNotes(value: unknown): MeetingNotes | null {
  const record = fields(value);
  if (record === null) return null;
  const strip = (items: ActionItem[]): NoteItem[] =>
    items.map(({ text, t_ms, quote }) => (quote === undefined ? { text, t_ms } : { text, t_ms, quote }));
  return {
    summary: strip(parseItems(record.summary)),
    decisions: strip(parseItems(record.decisions)),
    action_items: parseItems(record.action_items),
    open_questions: strip(parseItems(record.open_questions)),
  };
}

export function chunkId(chunk: Fields): string {
  return `${text(chunk.channel)}-${String(finite(chunk.seq) ?? text(chunk.seq))}`;
}

/** A transcribed chunk whose text is blank: the service took back what it had. */
export function isDroppedChunk(chunk: unknown): boolean {
  const record = fields(chunk);
  return record !== null && record.status === "done" && text(record.text).trim() === "";
}

/** The transcript lines of one chunk of the service: one per spoken turn, or a gap for a failed chunk. */
export function chunkLines(value: unknown): TranscriptLine[] {
  const chunk = fields(value);
  if (chunk === null) return [];
  const id = chunkId(chunk);
  const start = finite(chunk.start_ms) ?? 0;
  const wall = finite(chunk.wall_ms);
  const duration = finite(chunk.duration_ms) ?? k_chunk_default_ms;
  const base: TranscriptLine = {
    id,
    chunk: id,
    channel: chunk.channel === "them" ? "them" : "me",
    start_ms: start,
    wall_ms: wall,
    duration_ms: duration,
    text: "",
  };
  const language = optionalText(chunk.language);
  if (language !== undefined && language !== "") base.language = language;
  if (chunk.status === "failed") return [{ ...base, kind: "gap" }];
  const whole = text(chunk.text).trim();
  if (chunk.status !== "done" || whole === "") return [];

  const turns = (Array.isArray(chunk.turns) ? chunk.turns : [])
    .filter((turn): turn is unknown[] => Array.isArray(turn))
    .map((turn) => ({ offset: finite(turn[0]) ?? 0, who: finite(turn[1]), text: text(turn[2]).trim() }))
    .filter((turn) => turn.text !== "");
  if (turns.length === 0) return [{ ...base, text: whole }];
  return turns.map((turn, k) => {
    const end = k + 1 < turns.length ? turns[k + 1].offset : duration;
    const line: TranscriptLine = {
      ...base,
      id: k === 0 ? id : `${id}.${k}`,
      start_ms: start + turn.offset,
      wall_ms: wall === null ? null : wall + turn.offset,
      duration_ms: Math.max(0, end - turn.offset),
      text: turn.text,
    };
    if (turn.who !== null) line.who = turn.who;
    return line;
  });
}

// ---- what this computer adds

function parseOwnNotes(value: unknown): OwnNote[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value
    .map(fields)
    .filter((note): note is Fields => note !== null && typeof note.text === "string")
    .map((note) => ({ at_ms: finite(note.at_ms) ?? 0, text: note.text as string }));
}

export function parseConsentGiven(value: unknown): ConsentGiven | null {
  const record = fields(value);
  if (record === null) return null;
  const kind = record.kind;
  if (kind !== "note" && kind !== "said" && kind !== "self") return null;
  return { kind, at: finite(record.at) ?? 0 };
}

function parseSpeakers(value: unknown): Record<string, string> | undefined {
  const record = fields(value);
  if (record === null) return undefined;
  const speakers: Record<string, string> = {};
  for (const [key, name] of Object.entries(record)) if (typeof name === "string") speakers[key] = name;
  return speakers;
}

/** The stored additions of one meeting; anything unreadable counts as nothing stored. */
export function parseStoredMeeting(stored: string | null): StoredMeeting {
  if (stored === null) return {};
  let record: Fields | null;
  try {
    record = fields(JSON.parse(stored));
  } catch {
    return {};
  }
  if (record === null) return {};
  const result: StoredMeeting = {};
  const ownNotes = parseOwnNotes(record.own_notes);
  if (ownNotes !== undefined) result.own_notes = ownNotes;
  if ("consent" in record) result.consent = parseConsentGiven(record.consent);
  const speakers = parseSpeakers(record.speakers);
  if (speakers !== undefined) result.speakers = speakers;
  if (typeof record.title === "string") result.title = record.title;
  return result;
}

/** A stored field wins over the meeting's own. */
export function withStored(meeting: MeetingView, stored: StoredMeeting): MeetingView {
  return {
    ...meeting,
    own_notes: stored.own_notes ?? meeting.own_notes,
    consent: stored.consent !== undefined ? stored.consent : meeting.consent,
    speakers: stored.speakers ?? meeting.speakers,
    title: stored.title ?? meeting.title,
  };
}

// ---- errors

/** The service or the core lacks the feature: such an error is never shown and never logged. */
export function isFeatureAbsent(error: unknown): boolean {
  return /not found|not_found|unknown command/i.test(String(error));
}

export type ListProblem = "offline" | "server";

/** What a failed server listing means to the user; null when nothing is to be said. */
export function listProblemOf(error: unknown): ListProblem | null {
  const message = String(error);
  if (isFeatureAbsent(message) || /auth|http_429/i.test(message)) return null;
  return /offline/i.test(message) ? "offline" : "server";
}

const k_retry_after_min_s = 1;
const k_retry_after_max_s = 300;
const k_retry_unknown_ms = 5_000;

/** The wait a rate-limited answer asks for, clamped to 1..300 s; null when it names none. */
export function retryAfterMs(error: unknown): number | null {
  const match = /http_429 retry_after=(\d+)/i.exec(String(error));
  if (match === null) return null;
  const seconds = Math.min(k_retry_after_max_s, Math.max(k_retry_after_min_s, Number(match[1])));
  return seconds * 1000;
}

/** When to list again after a failure: only rate limiting says so. */
export function listRetryDelayOf(error: unknown): number | null {
  if (!/http_429/i.test(String(error))) return null;
  return retryAfterMs(error) ?? k_retry_unknown_ms;
}

// ---- liveness

export function isLive(meeting: MeetingView): boolean {
  return meeting.status === "recording" || meeting.status === "paused";
}

/** Live and recorded on this computer, not on another device of the account. */
export function isLiveHere(meeting: MeetingView): boolean {
  return isLive(meeting) && meeting.audio_until !== null;
}

// ---- speakers

export function speakerKey(line: TranscriptLine): string {
  return line.who !== undefined ? `s${line.who}` : line.channel;
}

const k_numbered_key = /^s(\d+)$/;

export function speakerName(meeting: MeetingView, key: string): string {
  const given = meeting.speakers[key]?.trim();
  if (given) return given;
  const numbered = k_numbered_key.exec(key);
  if (numbered !== null) return `Speaker ${numbered[1]}`;
  if (key === "them") return "Them";
  return meeting.kind === "in_person" ? "Room" : "Me";
}

/** The speaker key a text such as "Speaker 2", "me" or "them" refers to; null for anything else. */
export function speakerReference(reference: string): string | null {
  const trimmed = reference.trim().toLowerCase();
  if (trimmed === "me" || trimmed === "them") return trimmed;
  const numbered = /^speaker\s+(\d+)$/.exec(trimmed);
  return numbered === null ? null : `s${Number(numbered[1])}`;
}

/** Notes say "Speaker 2"; once that speaker has a name, the notes say the name. */
export function withSpeakerNames(meeting: MeetingView, notesText: string): string {
  return notesText.replace(/\bSpeaker (\d+)\b/g, (whole, number: string) => {
    const given = meeting.speakers[`s${Number(number)}`]?.trim();
    return given ? given : whole;
  });
}

export type ChipColour = "me" | "them";

export function chipColour(meeting: MeetingView, key: string): ChipColour {
  return key === "me" && meeting.kind === "call" ? "me" : "them";
}

/** The speaker keys of a meeting: its channels first where they stand for someone, then the numbered speakers. */
export function meetingPeople(meeting: MeetingView): string[] {
  const spoken = meeting.transcript.filter((line) => line.kind !== "gap");
  const numbers = [...new Set(spoken.flatMap((line) => (line.who === undefined ? [] : [line.who])))].sort((a, b) => a - b);
  const channels: Channel[] = meeting.kind === "in_person" ? ["me"] : ["me", "them"];
  const kept = channels.filter(
    (channel) =>
      (channel === "me" && meeting.kind === "call") ||
      numbers.length === 0 ||
      spoken.some((line) => line.channel === channel && line.who === undefined),
  );
  return [...kept, ...numbers.map((number) => `s${number}`)];
}

// ---- times and durations

export type ClockFormat = (ms: number) => string;

/**
 * Local time with a two-digit hour and minute; "--:--" for a time no date can hold
 * (the service's times are added to offsets, and the formatter throws on those).
 */
export const formatClock: ClockFormat = (ms) =>
  Number.isNaN(new Date(ms).getTime())
    ? "--:--"
    : new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(ms);

/**
 * Maps recording times to wall-clock times. A pause leaves the recording clock
 * behind the wall clock; the lines' own wall times say by how much, and the gap
 * only ever grows.
 */
export function wallClockOf(meeting: MeetingView): (t: number) => number {
  const pairs = meeting.transcript
    .filter((line) => line.wall_ms !== null)
    .map((line) => ({ start: line.start_ms, offset: (line.wall_ms as number) - line.start_ms }))
    .sort((a, b) => a.start - b.start);
  for (let i = 1; i < pairs.length; i++) pairs[i].offset = Math.max(pairs[i].offset, pairs[i - 1].offset);
  return (t) => {
    let low = 0;
    let high = pairs.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (pairs[middle].start <= t) low = middle + 1;
      else high = middle;
    }
    const offset = low === 0 ? 0 : Math.max(0, pairs[low - 1].offset);
    return meeting.started_at + t + offset;
  };
}

/** The wall-clock time of one recording time of a meeting, as the screens show it. */
export function wallClockText(meeting: MeetingView, t: number, clock: ClockFormat = formatClock): string {
  return clock(wallClockOf(meeting)(t));
}

const two = (n: number) => String(n).padStart(2, "0");

/** "1:02:03" from an hour on, else "2:03". */
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${minutes}:${two(seconds)}`;
}

/** The meeting window's clock: "REC 12:03" or "PAUSED 12:03". */
export function recordingClock(paused: boolean, elapsedMs: number): string {
  return `${paused ? "PAUSED" : "REC"} ${formatDuration(elapsedMs)}`;
}

/** "Meeting, 14:05", or "Zoom call, 14:05" for a call application. */
export function defaultMeetingTitle(now: number, app?: string | null, clock: ClockFormat = formatClock): string {
  return app ? `${app} call, ${clock(now)}` : `Meeting, ${clock(now)}`;
}

// ---- upload status

function meetingCount(n: number): string {
  return n === 1 ? "1 meeting" : `${n} meetings`;
}

/** What the uploader's last "meeting-upload" says to the user; null when nothing. */
export function uploadStatusText(payload: unknown): string | null {
  const record = fields(payload);
  if (record === null) return null;
  const pending = finite(record.pending) ?? 0;
  switch (record.state) {
    case "offline":
      return `Offline: ${pending > 0 ? meetingCount(pending) : "meetings"} ${pending === 1 ? "waits" : "wait"} to be sent. Recordings are safe on this computer.`;
    case "busy":
      return "Vesk's server is busy: sending again in a moment. Recordings are safe on this computer.";
    case "server_unavailable":
      return "Vesk's server doesn't take meetings for your account yet. Recordings stay on this computer.";
    case "auth_required":
      return "Sign in again to send your meetings. Recordings are safe on this computer.";
    default:
      return pending > 0 ? `Sending ${meetingCount(pending)} to Vesk's server…` : null;
  }
}

// ---- meeting languages

export interface LanguageOption {
  value: string;
  label: string;
}

export function meetingLanguageLabel(value: string): string {
  if (value === "auto") return "Auto-detect";
  return value.split("+").map(languageName).join(" + ");
}

/** The likely choices first (auto, Hindi + English, the spoken ones, English, the current one), then every other language. */
export function meetingLanguageOptions(current: string, spoken: readonly string[]): LanguageOption[] {
  const first = [...new Set(["auto", "hi+en", ...spoken, "en", current].filter((value) => value !== ""))];
  const rest = k_languages.filter((language) => !first.includes(language.code));
  return [
    ...first.map((value) => ({ value, label: meetingLanguageLabel(value) })),
    ...rest.map((language) => ({ value: language.code, label: language.name })),
  ];
}

// ---- the consent introduction

/** Raising this asks everyone to read the consent introduction again. */
export const k_consent_version = "2026-10-06";

export interface ConsentRecord {
  version: string;
  at: number;
  /** The chat note the user chose. */
  note: string;
  /** Whether the meeting window reminds to ask for consent. */
  remind: boolean;
}

export function newConsentRecord(note: string, remind: boolean, now: number): ConsentRecord {
  return { version: k_consent_version, at: now, note, remind };
}

/** The accepted introduction; null when there is none, it is unreadable or of another version. */
export function parseConsentRecord(stored: string | null): ConsentRecord | null {
  if (stored === null) return null;
  let record: Fields | null;
  try {
    record = fields(JSON.parse(stored));
  } catch {
    return null;
  }
  if (record === null || record.version !== k_consent_version) return null;
  return { version: k_consent_version, at: finite(record.at) ?? 0, note: text(record.note), remind: record.remind !== false };
}
