// The level display of one channel: a linear level shown on a decibel scale,
// a short history of bars, and the word that the meter's name carries.

export const k_level_history = 12;
export const k_bar_min_px = 3;
export const k_bar_max_px = 20;
// Above this share of the scale (about -45 dB) a channel counts as speaking.
const k_speaking_above = 0.25;
// The floor of the scale: -60 dB and anything quieter is shown as nothing.
const k_floor = 0.000001;

/** A level 0..1 (linear) on a 0..1 scale of 60 dB. */
export function meterValue(level: number): number {
  const v = Number.isFinite(level) ? level : 0;
  const m = 1 + Math.log10(Math.max(v, k_floor)) / 3;
  return Math.min(1, Math.max(0, m));
}

export type LevelWord = "no sound" | "speaking" | "quiet";

export function levelWord(m: number, dead: boolean): LevelWord {
  if (dead) return "no sound";
  return m > k_speaking_above ? "speaking" : "quiet";
}

export function barPx(m: number): number {
  return Math.max(k_bar_min_px, m * k_bar_max_px);
}

/** One channel's shown history: the newest value last, at most 12; a repeated reading adds nothing. */
export interface LevelTrack {
  last: number | null;
  history: readonly number[];
}

export const k_empty_track: LevelTrack = { last: null, history: [] };

export function pushReading(track: LevelTrack, level: number): LevelTrack {
  if (track.last === level) return track;
  const history = [...track.history, meterValue(level)].slice(-k_level_history);
  return { last: level, history };
}

/** A level payload value as a number; anything else counts as silence. */
export function readingOf(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}
