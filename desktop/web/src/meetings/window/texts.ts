// The words of the meeting window that depend on its state.

import type { Availability } from "./poll";

export type LiveState = "recording" | "paused";

export function windowTitle(live: { state: LiveState; title: string } | null): string {
  if (live === null) return "Meeting";
  return `${live.state === "recording" ? "● REC" : "Paused"} · ${live.title}`;
}

const k_spoken_line_en =
  "Before we start: I'm taking notes with Vesk. It records this call on my computer. Is everyone okay with that?";
const k_spoken_line_de =
  "Kurz vorab: Ich schreibe mit Vesk mit. Das Gespräch wird auf meinem Rechner aufgenommen. Ist das für alle in Ordnung?";

/** The line to read out, in German for a German web view and in English otherwise. */
export function spokenLine(language: string): string {
  return language.toLowerCase().startsWith("de") ? k_spoken_line_de : k_spoken_line_en;
}

export function consentGivenText(kind: string, time: string): string {
  if (kind === "note") return `Consent note copied at ${time}. Paste it in the meeting chat.`;
  if (kind === "said") return `You told everyone at ${time}.`;
  return "Noted: everyone knows.";
}

export function fellBackText(chosen: string, active: string | null): string {
  const now = active === null ? "" : ` (${active})`;
  return `${chosen} isn't connected. Vesk uses the system default${now} until it's back.`;
}

/** The "we can't hear you" strip: its text, and the microphone to offer instead when there is a better one. */
export function unheardText(active: string | null, defaultMic: string | null): { text: string; switchTo: string | null } {
  const using = `We can't hear you — Vesk is using ${active ?? "another microphone"}.`;
  if (defaultMic !== null && defaultMic !== active) return { text: using, switchTo: defaultMic };
  return { text: `${using} Speak into it, or choose another in Settings → General → Audio.`, switchTo: null };
}

export function meDeadText(active: string | null): string {
  const on = active === null ? "" : ` on ${active}`;
  return `Vesk can't hear you${on}. Choose another microphone in Settings → General → Audio.`;
}

export function sidesText(inPerson: boolean): string {
  return inPerson ? "the room" : "Me and Them";
}

export function transcriptStatus(availability: Availability, behind: number | null, inPerson: boolean): string {
  if (availability !== "yes") return "after the meeting";
  const lag = behind === null ? "starting · " : behind > 0 ? `about ${behind} s behind · ` : "up to date · ";
  return lag + sidesText(inPerson);
}

export function emptyTranscriptText(availability: Availability): string {
  if (availability === "missing") {
    return "The transcript is written after the meeting for now. Your recording is safe on this computer.";
  }
  if (availability === "late") {
    return "Offline or busy: the recording is safe on this computer and the transcript catches up, at the latest after the meeting.";
  }
  return "The first lines arrive a few seconds after people start talking.";
}

export function footerText(inPerson: boolean): string {
  return `Recording on this computer · ${inPerson ? "the room, microphone only" : "Me and Them"}`;
}
