/** The first dictation's phase, moved on by the core's dictation events. */

import { classifyDictationError } from "../main/dictationErrors";

export type Phase =
  | { kind: "waiting" }
  | { kind: "recording"; startedAt: number; noAudio: boolean }
  | { kind: "processing"; at: number }
  | { kind: "done"; text: string; seconds: number; words: number }
  | { kind: "silent" }
  | { kind: "error"; errorKind: "network" | "quota" | "other"; message: string };

export type PhaseEvent =
  | { type: "started" }
  | { type: "no-audio" }
  | { type: "audio-ok" }
  | { type: "processing" }
  | { type: "complete"; text: unknown }
  | { type: "silenced" }
  | { type: "error"; message: unknown }
  | { type: "reset" };

export const k_waiting: Phase = { kind: "waiting" };
/** A result that came without a processing phase, or faster than this, reads as this many seconds. */
const k_min_seconds = 0.1;
const k_default_error = "Something went wrong.";

/** The next phase for an event that arrived at `now` (milliseconds). */
export function nextPhase(phase: Phase, event: PhaseEvent, now: number): Phase {
  switch (event.type) {
    case "started":
      return { kind: "recording", startedAt: now, noAudio: false };
    case "no-audio":
    case "audio-ok":
      return phase.kind === "recording" ? { ...phase, noAudio: event.type === "no-audio" } : phase;
    case "processing":
      return { kind: "processing", at: now };
    case "complete": {
      const text = typeof event.text === "string" ? event.text.trim() : "";
      if (text === "") return phase.kind === "processing" ? k_waiting : phase;
      const seconds = phase.kind === "processing" ? Math.max(k_min_seconds, (now - phase.at) / 1000) : k_min_seconds;
      return { kind: "done", text, seconds, words: text.split(/\s+/u).length };
    }
    case "silenced":
      return { kind: "silent" };
    case "error": {
      const message = (typeof event.message === "string" ? event.message.trim() : "") || k_default_error;
      const classified = classifyDictationError(message);
      return { kind: "error", errorKind: classified === "network" || classified === "quota" ? classified : "other", message };
    }
    case "reset":
      return k_waiting;
  }
}

/** The practice field after a dictation: the core's paste may already have put the text there. */
export function withDictation(field: string, text: string): string {
  if (field.includes(text)) return field;
  return field === "" ? text : `${field} ${text}`;
}

export const k_wave_bars = 28;
const k_bar_max_px = 52;

/** One bar of the recording wave for an "audio-level" payload. */
export function barHeight(level: unknown): number {
  const value = typeof level === "number" && Number.isFinite(level) && level > 0 ? level : 0;
  return Math.min(k_bar_max_px, 6 + Math.sqrt(value) * 120);
}
