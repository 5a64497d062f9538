/** The meeting list's rules that need no user interface: filters, search hits, tags and the progress step. */

import { dayLabel, formatDayHeading, formatRowTime, type DateFormat } from "../history/rows";
import { isLive, type ListProblem, type MeetingView } from "./model";

export type Period = "all" | "week" | "month";

const k_day_ms = 86_400_000;
const k_period_days: Readonly<Record<Period, number | null>> = { all: null, week: 7, month: 30 };

export const k_periods: ReadonlyArray<{ value: Period; label: string }> = [
  { value: "all", label: "All" },
  { value: "week", label: "This week" },
  { value: "month", label: "This month" },
];

/**
 * A live meeting whose recorder already said it stops is shown as what it is about
 * to become, so the list does not keep calling it recording until the core's list
 * catches up.
 */
export function withStopping(meeting: MeetingView, stopping: ReadonlySet<string>): MeetingView {
  if (!isLive(meeting) || !stopping.has(meeting.id)) return meeting;
  const kept = meeting.upload === "local" || meeting.upload === "gone";
  return { ...meeting, status: kept ? "ready" : "processing" };
}

/** The texts a search looks through, in the order in which the first match decides. */
function searchTexts(meeting: MeetingView): string[] {
  const notes = meeting.notes;
  const items = notes === null ? [] : [notes.summary, notes.decisions, notes.action_items, notes.open_questions];
  return [
    ...meeting.own_notes.map((note) => note.text),
    ...items.flatMap((list) => (list ?? []).map((item) => item.text)),
    ...meeting.transcript.map((line) => line.text),
  ];
}

export interface ListEntry {
  meeting: MeetingView;
  /** The text the query was found in, shown as the snippet; null for a title match or without a query. */
  hit: string | null;
}

/** The meetings of the period that mention the query, newest first; interrupted ones are shown apart. */
export function searchMeetings(meetings: readonly MeetingView[], query: string, period: Period, now: number): ListEntry[] {
  const needle = query.trim().toLowerCase();
  const days = k_period_days[period];
  const from = days === null ? -Infinity : now - days * k_day_ms;
  const entries: ListEntry[] = [];
  for (const meeting of meetings) {
    if (meeting.status === "interrupted" || meeting.started_at < from) continue;
    if (needle === "" || meeting.title.toLowerCase().includes(needle)) {
      entries.push({ meeting, hit: null });
      continue;
    }
    const hit = searchTexts(meeting).find((text) => text.toLowerCase().includes(needle));
    if (hit !== undefined) entries.push({ meeting, hit });
  }
  return entries.sort((a, b) => b.meeting.started_at - a.meeting.started_at);
}

const k_snippet_before = 60;
const k_snippet_after = 90;

export interface Snippet {
  before: string;
  match: string;
  after: string;
}

/** The match with some context on either side, an ellipsis marking each cut. */
export function hitSnippet(text: string, query: string): Snippet {
  const needle = query.trim().toLowerCase();
  const at = Math.max(0, text.toLowerCase().indexOf(needle));
  const end = at + needle.length;
  const start = Math.max(0, at - k_snippet_before);
  const stop = Math.min(text.length, end + k_snippet_after);
  return {
    before: (start > 0 ? "…" : "") + text.slice(start, at),
    match: text.slice(at, end),
    after: text.slice(end, stop) + (stop < text.length ? "…" : ""),
  };
}

export interface ListItem extends ListEntry {
  /** The day label shown before this row, when it differs from the previous row's. */
  day: string | null;
}

export function withDayLabels(entries: readonly ListEntry[], now: number, format: DateFormat = formatDayHeading): ListItem[] {
  let previous: string | null = null;
  return entries.map((entry) => {
    const label = dayLabel(entry.meeting.started_at, now, format);
    const day = label === previous ? null : label;
    previous = label;
    return { ...entry, day };
  });
}

/** Whole minutes, never below one. */
export function wholeMinutes(ms: number): number {
  return Math.max(1, Math.round(ms / 60_000));
}

/** The row's second line: source, start time, minutes and languages, the empty ones left out. */
export function rowMeta(meeting: MeetingView, clock: DateFormat = formatRowTime): string {
  const parts = [
    meeting.source_app ?? "",
    clock(meeting.started_at),
    `${wholeMinutes(meeting.duration_ms)} min`,
    meeting.languages.map((code) => code.toUpperCase()).join(" "),
  ];
  return parts.filter((part) => part !== "").join(" · ");
}

export interface Tag {
  text: string;
  positive: boolean;
}

/** The one tag a row carries: the first condition that holds decides. */
export function rowTag(meeting: MeetingView, problem: ListProblem | null): Tag | null {
  const tag = (text: string): Tag => ({ text, positive: false });
  const status = meeting.status;
  if (isLive(meeting)) return tag("recording");
  if (meeting.upload === "local") return tag("this computer only");
  if (meeting.upload === "gone") return tag("not on the server");
  if (meeting.upload === "parked") return tag("sending on hold");
  if (problem === "offline" && (status === "processing" || status === "transcribed")) return tag("waiting for the server");
  if (status === "processing") return tag(meeting.upload === "pending" ? "sending" : "transcribing");
  if (status === "transcribed") return tag("writing notes");
  if (status === "failed") return tag("no notes");
  const actions = meeting.notes?.action_items?.length ?? 0;
  if (actions > 0) return { text: `${actions} ${actions === 1 ? "action" : "actions"}`, positive: true };
  return null;
}

/** Which of the four steps from recording to notes a meeting is at: 0 to 3. */
export function progressStep(meeting: MeetingView): number {
  if (meeting.upload === "pending" || meeting.upload === "parked") return 1;
  if (meeting.status === "transcribed") return 3;
  return 2;
}

const k_finish_notes_from_ms = 120_000;

/** A recording too short to be worth notes is only finished. */
export function finishLabel(meeting: MeetingView): string {
  return meeting.duration_ms >= k_finish_notes_from_ms ? "Finish and make notes" : "Finish";
}
