/**
 * A meeting as Markdown for the clipboard: the head, the notes, the user's own
 * notes and, when asked for, the transcript. Every time is the wall-clock time
 * the recording time fell on.
 */

import { duePhrase } from "./detail";
import { formatClock, speakerKey, speakerName, speakerReference, wallClockOf, withSpeakerNames, type ActionItem, type MeetingView } from "./model";

const k_footer = "_Notes written by Vesk from the transcript. Check before you share._";

function headDate(started_at: number): string {
  return new Date(started_at).toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short", year: "numeric" });
}

/** Who owns an action item: the speaker's name, the owner as written, or "unassigned". */
export function ownerText(meeting: MeetingView, owner: string | null | undefined): string {
  const written = (owner ?? "").trim();
  if (written === "") return "unassigned";
  const key = speakerReference(written);
  return key === null ? written : speakerName(meeting, key);
}

function dueSuffix(item: ActionItem): string {
  if (typeof item.due === "string" && item.due.trim() !== "") return `, by ${item.due}`;
  const phrase = duePhrase(item.due_phrase);
  return phrase === null ? "" : `, ${phrase}`;
}

export function meetingMarkdown(meeting: MeetingView, withTranscript: boolean): string {
  const toWall = wallClockOf(meeting);
  const at = (t: number) => formatClock(toWall(t));
  const said = (value: string) => withSpeakerNames(meeting, value);
  const minutes = Math.round(meeting.duration_ms / 60_000);
  const out = [`# ${meeting.title}`, "", `${headDate(meeting.started_at)} · ${minutes} min`];
  const section = (name: string, items: readonly string[]) => {
    if (items.length === 0) return;
    out.push("", `## ${name}`, "", ...items);
  };
  const notes = meeting.notes;
  if (notes !== null) {
    section("Summary", notes.summary.map((item) => `- ${said(item.text)} (${at(item.t_ms)})`));
    section("Decisions", notes.decisions.map((item) => `- ${said(item.text)} (${at(item.t_ms)})`));
    section(
      "Action items",
      notes.action_items.map((item) => `- [ ] ${said(item.text)} — ${ownerText(meeting, item.owner)}${dueSuffix(item)}`),
    );
    section("Open questions", notes.open_questions.map((item) => `- ${said(item.text)}`));
  }
  section("My notes", meeting.own_notes.map((note) => `- ${at(note.at_ms)} ${note.text}`));
  if (withTranscript) {
    section(
      "Transcript",
      meeting.transcript
        .filter((line) => line.kind !== "gap")
        .map((line) => `**${speakerName(meeting, speakerKey(line))}** (${at(line.start_ms)}): ${line.text}`),
    );
  }
  if (notes !== null) out.push("", k_footer);
  return `${out.join("\n")}\n`;
}
