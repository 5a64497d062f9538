// The pill's own texts, derived from what the pill holds.

import { errorLabel, type DictationErrorKind } from "../main/dictationErrors";
import { hotkeyLabel } from "../main/labels";

export type PillStatus =
  | "idle"
  | "recording"
  | "processing"
  | "done"
  | "error"
  | "too-short"
  | "rewritten"
  | "unchanged"
  | "call";

export type OfferKind = "start" | "ended" | "unheard" | "gone";

/** A meeting offer: the payload of "call-suggestion". */
export interface CallOffer {
  kind: string;
  app: string;
  device?: string;
  default?: string;
}

export const k_product_name = "Vesk";
export const k_paste_keys = "Ctrl+V";

/** The offer's alternative microphone: its default when set and not the one in use. */
export function alternativeMic(offer: CallOffer): string | undefined {
  return offer.default && offer.default !== offer.device ? offer.default : undefined;
}

/** Reads a "call-suggestion" payload; anything without a text kind and app is no offer. */
export function parseCallOffer(payload: unknown): CallOffer | undefined {
  if (payload === null || typeof payload !== "object") return undefined;
  const record = payload as Record<string, unknown>;
  if (typeof record.kind !== "string" || typeof record.app !== "string") return undefined;
  const offer: CallOffer = { kind: record.kind, app: record.app };
  if (typeof record.device === "string") offer.device = record.device;
  if (typeof record.default === "string") offer.default = record.default;
  return offer;
}

/** None for an empty value or "auto"; two letters in upper case; else the first three characters. */
export function shortLanguageCode(language: string): string | undefined {
  if (language === "" || language === "auto") return undefined;
  return (language.length === 2 ? language : language.slice(0, 3)).toUpperCase();
}

/** "EN→DE" for a pair of codes; none for anything that is not two texts. */
export function translatePairLabel(pair: unknown): string | undefined {
  if (!Array.isArray(pair) || pair.length !== 2) return undefined;
  const [from, to] = pair;
  if (typeof from !== "string" || typeof to !== "string") return undefined;
  return `${from.toUpperCase()}→${to.toUpperCase()}`;
}

/** The payload of "translate-mode-changed": JSON text of [from, to] or of null. */
export function translateLabelFromEvent(payload: unknown): string | undefined {
  if (typeof payload !== "string") return translatePairLabel(payload);
  try {
    return translatePairLabel(JSON.parse(payload));
  } catch {
    return undefined;
  }
}

/** Minutes, a colon and two-digit seconds. */
export function formatElapsed(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function wordsText(count: number): string {
  return `${count} ${count === 1 ? "word" : "words"}`;
}

/**
 * Number of whitespace-separated words; a missing payload counts as empty text, and
 * so does an object: it is no transcript, and its own "toString" member may not even
 * turn it into text.
 */
export function countWords(payload: unknown): number {
  const text = payload === undefined || payload === null || typeof payload === "object" ? "" : String(payload);
  return text.split(/\s+/).filter((word) => word !== "").length;
}

export interface NameInputs {
  status: PillStatus;
  toggleMode: boolean;
  noSound: boolean;
  elapsedMs: number;
  errorKind: DictationErrorKind;
  wordCount: number;
  pasted: boolean;
  hotkey: string;
  offer: CallOffer | undefined;
}

/** The accessible name of the pill in each state. */
export function pillAccessibleName(p: NameInputs): string {
  switch (p.status) {
    case "recording":
      return p.noSound ? "Recording, no sound" : `Recording, ${Math.max(0, Math.floor(p.elapsedMs / 1000))} seconds`;
    case "processing":
      return "Writing it down";
    case "too-short":
      return "Hold the key a little longer to dictate";
    case "rewritten":
      return "Rewritten. Click to undo.";
    case "unchanged":
      return "No changes needed";
    case "done":
      return `${p.pasted ? "Pasted" : "Sent"}, ${wordsText(p.wordCount)}`;
    case "error":
      return errorName(p.errorKind, p.toggleMode);
    case "call":
      return p.offer === undefined ? idleName(p) : offerName(p.offer);
    case "idle":
      return idleName(p);
  }
}

function idleName(p: NameInputs): string {
  return `${k_product_name}, ready. ${p.toggleMode ? "Tap" : "Hold"} ${hotkeyLabel(p.hotkey)} to dictate.`;
}

function errorName(kind: DictationErrorKind, toggleMode: boolean): string {
  switch (kind) {
    case "nowhere":
      return `Copied, nowhere to paste. Press ${k_paste_keys} to paste it.`;
    case "consent":
      return `Copied. Allow typing in the system dialog first. Press ${k_paste_keys} to paste it.`;
    case "refused":
      return `Typing was not allowed. Copied, press ${k_paste_keys} to paste it.`;
    default:
      return `Error: ${errorLabel(kind, toggleMode).label}`;
  }
}

function offerName(offer: CallOffer): string {
  if (offer.kind === "unheard") {
    const alternative = alternativeMic(offer);
    const using = `We can't hear you. ${k_product_name} is using ${offer.device || "another microphone"}.`;
    return alternative === undefined ? using : `${using} Switch to ${alternative}?`;
  }
  if (offer.kind === "start") return `Call started in ${offer.app}. Take notes?`;
  return `Call ended in ${offer.app}. Stop notes?`;
}

/** The meeting language chip's cycle: fixed places first, repeats removed, first place kept. */
export function meetingLanguageCycle(value: string, spoken: readonly string[]): string[] {
  return [...new Set(["auto", "hi+en", ...spoken, "en", value])];
}

export function nextInCycle(cycle: readonly string[], current: string): string {
  const index = cycle.indexOf(current);
  return cycle[(index + 1) % cycle.length] ?? current;
}

export function meetingLanguageText(value: string): string {
  return value === "auto" ? "AUTO" : value.toUpperCase();
}

export function meetingLanguageName(value: string): string {
  return `Meeting language: ${value === "auto" ? "auto-detect" : value}. Click to change`;
}
