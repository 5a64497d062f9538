// Translation pairs as the language pill and the translation menu see them.

/** The active pair as codes [from, to], as get_translate_mode answers it. */
export type CodePair = readonly [string, string];

export interface MenuPair {
  label: string;
  /** Language names sent to set_translate_mode; "Off" sends two empty names. */
  from: string;
  to: string;
  /** Codes that mark the row active; none for "Off". */
  codes: CodePair | null;
}

export const k_menu_pairs: readonly MenuPair[] = [
  { label: "Off", from: "", to: "", codes: null },
  { label: "EN → DE", from: "English", to: "German", codes: ["en", "de"] },
  { label: "DE → EN", from: "German", to: "English", codes: ["de", "en"] },
  { label: "HI → EN", from: "Hindi", to: "English", codes: ["hi", "en"] },
];

/** A pair of two code texts, or null for anything else (null included). */
export function asCodePair(value: unknown): CodePair | null {
  if (!Array.isArray(value) || value.length !== 2) return null;
  const [from, to] = value;
  return typeof from === "string" && typeof to === "string" ? [from, to] : null;
}

/**
 * The translation mode as the menu knows it: a pair, none active (null), or
 * unknown because the core could not be asked (no row is marked).
 */
export type MenuMode = CodePair | null | "unknown";

export function isRowActive(row: MenuPair, mode: MenuMode): boolean {
  if (mode === "unknown") return false;
  if (row.codes === null) return mode === null;
  return mode !== null && row.codes[0] === mode[0] && row.codes[1] === mode[1];
}

/** What "translate-mode-changed" carries: the JSON text of a pair or of null. */
export type ModePayload = { kind: "pair"; pair: CodePair } | { kind: "none" } | { kind: "unreadable" };

export function parseModePayload(payload: unknown): ModePayload {
  if (typeof payload !== "string") return { kind: "unreadable" };
  let value: unknown;
  try {
    value = JSON.parse(payload);
  } catch {
    return { kind: "unreadable" };
  }
  if (value === null) return { kind: "none" };
  const pair = asCodePair(value);
  return pair === null ? { kind: "unreadable" } : { kind: "pair", pair };
}
