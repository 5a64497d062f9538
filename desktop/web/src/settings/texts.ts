// The settings screen's rules that need no user interface: the spoken languages,
// the microphone list and its fallback line, and the translation choices.

import type { AudioInputStatus } from "../core/catalogue";
import { comboLabel } from "../main/labels";
import type { Os } from "../main/platform";
import { isKnownLanguage, languageName } from "./languages";

export const k_auto_language = "auto";
export const k_max_spoken_languages = 3;

/** The stored "languages" text as codes: split at ",", trimmed, known codes once each, in order. */
export function parseSpokenLanguages(stored: unknown): string[] {
  if (typeof stored !== "string") return [];
  const codes: string[] = [];
  for (const part of stored.split(",")) {
    const code = part.trim();
    if (isKnownLanguage(code) && !codes.includes(code)) codes.push(code);
  }
  return codes;
}

export function joinSpokenLanguages(codes: readonly string[]): string {
  return codes.join(",");
}

function isAuto(language: string): boolean {
  // An empty language is what the core treats as no fixed language too.
  return language === "" || language === k_auto_language;
}

/** The description under "Languages you speak", which depends on the dictation language and the chips. */
export function spokenLanguagesNote(language: string, spoken: readonly string[]): string {
  if (isAuto(language)) {
    return spoken.length > 0 ? "Auto-detect picks only from these." : "Any language. Add yours so Vesk never guesses another one.";
  }
  const others = spoken.filter((code) => code !== language);
  if (others.length > 0) {
    const names = others.map(languageName).join(" and ");
    return `Vesk will still recognise ${names} when you speak ${others.length > 1 ? "them" : "it"}.`;
  }
  return "Add the other languages you speak, so Vesk recognises them too.";
}

export interface Microphone {
  id: string;
  name: string;
  isDefault: boolean;
}

export interface MicrophoneStatus {
  chosen: string | null;
  active: string | null;
  fellBack: boolean;
}

export const k_no_microphone_status: MicrophoneStatus = { chosen: null, active: null, fellBack: false };

const textOrNull = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

/** The devices of an "audio_inputs" answer; entries without an id are dropped. */
export function parseMicrophones(devices: unknown): Microphone[] {
  if (!Array.isArray(devices)) return [];
  const out: Microphone[] = [];
  for (const device of devices) {
    if (device === null || typeof device !== "object") continue;
    const { id, name, default: isDefault } = device as Record<string, unknown>;
    if (typeof id !== "string" || id === "") continue;
    out.push({ id, name: typeof name === "string" && name !== "" ? name : id, isDefault: isDefault === true });
  }
  return out;
}

export function parseMicrophoneStatus(status: AudioInputStatus | null | undefined): MicrophoneStatus {
  if (status === null || typeof status !== "object") return k_no_microphone_status;
  return { chosen: textOrNull(status.chosen), active: textOrNull(status.active), fellBack: status.fell_back === true };
}

export interface Option {
  value: string;
  label: string;
}

export const k_not_connected = " (not connected)";

/** The microphone select: the system default (value ""), every device, and a chosen one that is gone. */
export function microphoneOptions(devices: readonly Microphone[], chosen: string | null): Option[] {
  const systemDefault = devices.find((device) => device.isDefault);
  const options: Option[] = [
    { value: "", label: systemDefault === undefined ? "System default" : `System default (${systemDefault.name})` },
    ...devices.map((device) => ({ value: device.id, label: device.name })),
  ];
  if (chosen !== null && !devices.some((device) => device.id === chosen)) {
    options.push({ value: chosen, label: chosen + k_not_connected });
  }
  return options;
}

/** The line under the microphone while the chosen device is missing and the default records instead. */
export function fallbackLine(devices: readonly Microphone[], status: MicrophoneStatus): string | null {
  if (!status.fellBack || status.chosen === null) return null;
  const name = devices.find((device) => device.id === status.chosen)?.name ?? status.chosen;
  const active = status.active === null ? "" : ` (${status.active})`;
  return `${name} isn't connected. Vesk uses the system default${active} until it's back.`;
}

// The translate-selection combination's default: Y with cmd and shift.
const k_translate_combo = { keycode: 16, cmd: true, shift: true, ctrl: false, alt: false };

export function translationNote(os?: Os): string {
  return (
    "When on, Vesk translates what you dictate: EN → DE means you speak English and get German. " +
    comboLabel(k_translate_combo, os) +
    " translates selected text."
  );
}

export interface TranslationPair {
  from: string;
  to: string;
}

const k_fallback_translation_language = "English";

/** A choice in one of the custom selects: the other side is kept, or English when it was off. */
export function pairAfterChoice(current: TranslationPair, side: "from" | "to", language: string): TranslationPair {
  if (side === "from") return { from: language, to: current.to || k_fallback_translation_language };
  return { from: current.from || k_fallback_translation_language, to: language };
}
