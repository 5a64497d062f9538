/**
 * The pure part of the meeting detail screen: how the names the service knows
 * are laid over the meeting, which transcript line a note's source points at,
 * what a rename would touch, the due text of an action item and the texts of
 * the people card.
 */

import { logError } from "../log";
import type { Scheduler, TimerHandle } from "../main/scheduler";
import type { MeetingVoices, UnnamedVoice } from "./data";
import { meetingPeople, speakerKey, speakerName, speakerReference, type MeetingView, type TranscriptLine } from "./model";

const hasName = (meeting: MeetingView, key: string): boolean => (meeting.speakers[key] ?? "").trim() !== "";

/**
 * The meeting as the screen shows it: every name the service is sure of fills a
 * speaker the user has not named; a name the user gave always wins.
 */
export function withVoices(meeting: MeetingView, voices: MeetingVoices | null | undefined): MeetingView {
  if (voices === null || voices === undefined) return meeting;
  const speakers = { ...meeting.speakers };
  let changed = false;
  for (const voice of voices.speakers) {
    const key = `s${voice.label}`;
    if (voice.level === "ask" || voice.name.trim() === "" || hasName(meeting, key)) continue;
    speakers[key] = voice.name;
    changed = true;
  }
  return changed ? { ...meeting, speakers } : meeting;
}

/** The recording is on this computer while its keeping time lies ahead. */
export function recordingHere(meeting: MeetingView, now: number): boolean {
  return meeting.audio_until !== null && meeting.audio_until > now;
}

const spoken = (line: TranscriptLine): boolean => line.kind !== "gap";

/**
 * The line a source at recording time `t` points at: the one being spoken at
 * `t`, else the last one begun before it, so a time in a pause between two
 * lines shows the earlier one.
 */
export function sourceLine(lines: readonly TranscriptLine[], t: number): string | null {
  let before: TranscriptLine | null = null;
  for (const line of lines) {
    if (!spoken(line)) continue;
    if (line.start_ms <= t && t < line.start_ms + line.duration_ms) return line.id;
    if (line.start_ms <= t && (before === null || line.start_ms >= before.start_ms)) before = line;
  }
  return before?.id ?? null;
}

/** What renaming the speaker `key` changes: its spoken lines and the action items it owns. */
export function renameCounts(meeting: MeetingView, key: string): { lines: number; actions: number } {
  const lines = meeting.transcript.filter((line) => spoken(line) && speakerKey(line) === key).length;
  const actions = (meeting.notes?.action_items ?? []).filter((item) => speakerReference(item.owner ?? "") === key).length;
  return { lines, actions };
}

export function renameCountsText(counts: { lines: number; actions: number }): string {
  return `Applies to ${counts.lines} lines and ${counts.actions} action items.`;
}

const k_no_phrases = new Set(["null", "none", "undefined"]);

/** A spoken deadline worth showing; the service writes "none" and the like when there was none. */
export function duePhrase(phrase: string | null | undefined): string | null {
  if (typeof phrase !== "string") return null;
  const trimmed = phrase.trim();
  return trimmed === "" || k_no_phrases.has(trimmed.toLowerCase()) ? null : phrase;
}

const k_date = /^(\d{4})-(\d{2})-(\d{2})$/;

/**
 * A year-month-day date as that day at noon local time, so no time zone moves it
 * to the day before or after; anything else is no date.
 */
export function dueDate(due: string): Date | null {
  const match = k_date.exec(due.trim());
  if (match === null) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(year, month - 1, day, 12);
  return date.getFullYear() === year && date.getMonth() === month - 1 && date.getDate() === day ? date : null;
}

/** The due text beside an action item, or null when it has no deadline. */
export function dueText(item: { due?: string | null; due_phrase?: string | null }): string | null {
  const due = typeof item.due === "string" ? item.due : "";
  if (due.trim() !== "") {
    const date = dueDate(due);
    return date === null ? due : `by ${date.toLocaleDateString(undefined, { day: "numeric", month: "short" })}`;
  }
  const phrase = duePhrase(item.due_phrase);
  return phrase === null ? null : `“${phrase}”`;
}

/** Attendees still free to name a speaker with: no speaker of the meeting bears their name yet. */
export function freeAttendees(meeting: MeetingView): string[] {
  const taken = new Set(meetingPeople(meeting).map((key) => speakerName(meeting, key).trim().toLowerCase()));
  return (meeting.attendees ?? []).filter((name) => name.trim() !== "" && !taken.has(name.trim().toLowerCase()));
}

/** The number of a numbered speaker key ("s3" is 3); channels and "s0" have none. */
export function speakerNumber(key: string): number | null {
  const match = /^s(\d+)$/.exec(key);
  const n = match === null ? 0 : Number(match[1]);
  return n > 0 ? n : null;
}

export function namedMessage(result: string, name: string): string | null {
  if (result === "saved") return `Vesk will recognise ${name} in later meetings.`;
  if (result === "linked") {
    return `${name} is linked to the participant from earlier meetings, for this meeting. Vesk is still learning to recognise ${name}.`;
  }
  return null;
}

export function answeredMessage(result: string, name: string): string {
  return result === "linked"
    ? `Linked: this was ${name}, for this meeting. Vesk is still learning to recognise ${name}.`
    : `Saved: this was ${name}.`;
}

export function tooShortText(unnamed: UnnamedVoice): string {
  const seconds = (ms: number) => Math.round(ms / 1000);
  return `Speaker ${unnamed.label} · too short to recognise yet (${seconds(unnamed.speech_ms)} s of ${seconds(unnamed.needed_ms)} s)`;
}

/** Every failure of the detail screen is logged by its step; none stops the screen. */
export function logStepFailure(step: string, error: unknown): void {
  logError(`[meetings] ${step} failed: ${error instanceof Error ? error.message : String(error)}`);
}

export const k_voices_retry_ms = 5_000;

/**
 * Reads the voices, and after a failure again every 5 s until one read succeeds.
 * The answer is the cancel function; the detail screen calls it when the meeting
 * changes or the screen closes.
 */
export function readVoicesUntilDone(
  read: () => Promise<void>,
  scheduler: Scheduler,
): () => void {
  let cancelled = false;
  let timer: TimerHandle | undefined;
  const attempt = () => {
    timer = undefined;
    read().then(
      () => {},
      () => {
        if (!cancelled) timer = scheduler.after(k_voices_retry_ms, attempt);
      },
    );
  };
  attempt();
  return () => {
    cancelled = true;
    scheduler.cancel(timer);
  };
}
