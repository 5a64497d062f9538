// Reading a key combination out of a get_combo_hotkeys answer.

import type { Combo } from "../main/labels";

/** A Combo from a JSON value, or null when the value is none or not a combination. */
export function asCombo(value: unknown): Combo | null {
  if (value === null || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.keycode !== "number" || !Number.isInteger(v.keycode)) return null;
  return { keycode: v.keycode, ctrl: v.ctrl === true, cmd: v.cmd === true, shift: v.shift === true, alt: v.alt === true };
}

/** The prompt combination of a get_combo_hotkeys answer. */
export function promptCombo(answer: unknown): Combo | null {
  if (answer === null || typeof answer !== "object") return null;
  return asCombo((answer as { prompt?: unknown }).prompt);
}
