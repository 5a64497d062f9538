/** One history row as the core sends it. */
export interface HistoryEntry {
  id: number;
  text: string;
  created_at: number;
  translation_pair?: string | null;
  raw_transcript?: string | null;
}

/** One history row as the main window keeps it. */
export interface HistoryRow {
  id: number;
  text: string;
  /** Unix milliseconds. */
  timestamp: number;
  /** Two language codes with "→" between them. */
  translationPair: string | null;
  original: string | null;
}

export function toRow(entry: HistoryEntry): HistoryRow {
  return {
    id: entry.id,
    text: entry.text,
    timestamp: entry.created_at,
    translationPair: entry.translation_pair ?? null,
    original: entry.raw_transcript ?? null,
  };
}

export const k_page_size = 100;

/** The loaded pages of 100; a search's too, since the core searches and sends one page at a time. */
export function historyLimit(_query: string, page: number): number {
  return k_page_size * page;
}

export function normalizeQuery(query: string): string {
  return query.trim().toLowerCase();
}

export function filterRows(rows: readonly HistoryRow[], query: string): readonly HistoryRow[] {
  const needle = normalizeQuery(query);
  if (needle === "") return rows;
  return rows.filter(
    (row) =>
      row.text.toLowerCase().includes(needle) ||
      (row.translationPair !== null && row.translationPair.toLowerCase().includes(needle)),
  );
}

export function noMatchesLine(query: string): string {
  return `// no matches for "${query}"`;
}

/** "Show older" adds a page while the last fetch filled the limit, with or without a search. */
export function offersOlder(_query: string, loaded: number, limit: number): boolean {
  return loaded >= limit;
}

/** The selected id, or the first row's when the selected one is not in the list. */
export function reconcileSelection(rows: readonly HistoryRow[], selected: number | null): number | null {
  if (selected !== null && rows.some((row) => row.id === selected)) return selected;
  return rows.length > 0 ? rows[0]!.id : null;
}

/** Arrow keys move by one and stop at either end. */
export function stepSelection(index: number, delta: number, length: number): number {
  if (length === 0) return -1;
  return Math.min(length - 1, Math.max(0, index + delta));
}

export function localDayKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

export const k_today = "Today";
export const k_yesterday = "Yesterday";

export type DateFormat = (ms: number) => string;

// Made once each: a formatter costs far more to make than to use, and the list
// formats every row's time on each drawing.
function formatter(options: Intl.DateTimeFormatOptions): DateFormat {
  let made: Intl.DateTimeFormat | undefined;
  return (ms) => (made ??= new Intl.DateTimeFormat(undefined, options)).format(ms);
}

export const formatDayHeading: DateFormat = formatter({ weekday: "short", month: "short", day: "numeric" });
export const formatRowTime: DateFormat = formatter({ hour: "2-digit", minute: "2-digit" });
export const formatDetailDate: DateFormat = formatter({ day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });

/** The heading of a local calendar day, seen from `now`. */
export function dayLabel(ms: number, now: number, format: DateFormat = formatDayHeading): string {
  const key = localDayKey(ms);
  if (key === localDayKey(now)) return k_today;
  // Calendar arithmetic, so a day of 23 or 25 hours still finds yesterday.
  const yesterday = new Date(now);
  yesterday.setDate(yesterday.getDate() - 1);
  if (key === localDayKey(yesterday.getTime())) return k_yesterday;
  return format(ms);
}

export interface ListItem {
  row: HistoryRow;
  /** A day heading shown before this row. */
  heading: string | null;
}

/** Rows in the core's order, with a heading before the first row of each day. */
export function withDayHeadings(
  rows: readonly HistoryRow[],
  now: number,
  format: DateFormat = formatDayHeading,
): ListItem[] {
  let previous: string | null = null;
  return rows.map((row) => {
    const key = localDayKey(row.timestamp);
    const heading = key === previous ? null : dayLabel(row.timestamp, now, format);
    previous = key;
    return { row, heading };
  });
}

export type LanguageName = (code: string) => string | undefined;

export const englishLanguageName: LanguageName = (code) => {
  try {
    return new Intl.DisplayNames(["en"], { type: "language", fallback: "code" }).of(code);
  } catch {
    // Not a well-formed language tag.
    return undefined;
  }
};

export const k_original = "Original";

/** "Original (German)" for a pair from de, "Original" when the source code has no English name. */
export function originalLabel(pair: string, languageName: LanguageName = englishLanguageName): string {
  const code = (pair.split("→")[0] ?? "").trim().toLowerCase();
  if (code === "") return k_original;
  const name = languageName(code);
  if (name === undefined || name.toLowerCase() === code) return k_original;
  return `${k_original} (${name})`;
}

export function dictationsWord(count: number): string {
  return count === 1 ? "dictation" : "dictations";
}

/**
 * What a screen reader says for a row: its time, its translation and its text
 * as separate phrases, where the drawn row runs them together.
 */
export function rowAccessibleName(row: HistoryRow, time: string): string {
  const parts = [time];
  if (row.translationPair !== null) parts.push(`translated ${row.translationPair.replace("→", " to ")}`);
  parts.push(row.text);
  return parts.join(", ");
}
