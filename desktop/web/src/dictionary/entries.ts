/** The glossary and dictionary answers as the Dictionary tab shows them, and the texts made from them. */

export interface GlossaryTerm {
  /** What "remove_glossary_entry" takes: the service's id as a text. */
  id: string;
  term: string;
  category: string;
  roles: string[];
  altForms: string[];
}

export interface Glossary {
  terms: GlossaryTerm[];
  /** The e-mail domain of the user's team, or empty. */
  domain: string;
}

export type LearnedState = "candidate" | "shadow" | "active" | "quarantined";

export interface DictionaryEntry {
  id: number;
  spoken: string;
  corrected: string;
  count: number;
  autoLearned: boolean;
  state: LearnedState;
  seenDays: number;
}

/** Applies what `read` makes of a fetch's answer; an answer it cannot read, or a failed fetch, keeps what is shown. */
export function applyAnswer<T>(fetch: Promise<unknown>, read: (answer: unknown) => T | null, apply: (value: T) => void): Promise<void> {
  return fetch.then(
    (answer) => {
      const value = read(answer);
      if (value !== null) apply(value);
    },
    () => {},
  );
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string" && item !== "") : []);
const isRecord = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === "object" && !Array.isArray(value);

/** A "get_glossary" answer; null for an answer that is no glossary, which keeps what is shown. */
export function readGlossary(answer: unknown): Glossary | null {
  if (!isRecord(answer) || !Array.isArray(answer.glossary)) return null;
  return {
    domain: text(answer.domain),
    terms: answer.glossary.filter(isRecord).map((term) => ({
      id: typeof term.id === "number" ? String(term.id) : text(term.id),
      term: text(term.term),
      category: text(term.category),
      roles: texts(term.roles),
      altForms: texts(term.alt_forms),
    })),
  };
}

const k_states: readonly string[] = ["candidate", "shadow", "active", "quarantined"];

/** A "get_dictionary" answer; null for an answer that is no list, which keeps what is shown. */
export function readDictionary(answer: unknown): DictionaryEntry[] | null {
  if (!Array.isArray(answer)) return null;
  return answer
    .filter((entry): entry is Record<string, unknown> => isRecord(entry) && typeof entry.id === "number")
    .map((entry) => ({
      id: entry.id as number,
      spoken: text(entry.spoken),
      corrected: text(entry.corrected),
      count: typeof entry.count === "number" ? entry.count : 0,
      autoLearned: entry.auto_learned === true,
      // A state this screen does not know yet reads as a pair still being watched.
      state: (k_states.includes(text(entry.state)) ? entry.state : "candidate") as LearnedState,
      seenDays: typeof entry.seen_days === "number" ? entry.seen_days : 0,
    }));
}

export function glossaryDescription(domain: string): string {
  return domain !== ""
    ? `Terms shared with everyone @${domain}. Vesk uses these to correct transcriptions.`
    : "Add company-specific terms so Vesk spells them correctly.";
}

/** The toggle line of the learned corrections, after its arrow. */
export function learnedSummary(learned: readonly DictionaryEntry[]): string {
  const active = learned.filter((entry) => entry.state === "active").length;
  return `${learned.length} auto-learned correction${learned.length === 1 ? "" : "s"} (${active} active)`;
}

/** Where a learned correction stands; one in use reads as the manual ones do. */
export function learnedStatus(entry: DictionaryEntry): string {
  switch (entry.state) {
    case "quarantined":
      return "rejected";
    case "shadow":
      return `seen on ${entry.seenDays} days · not applied yet`;
    case "active":
      return "active";
    case "candidate":
      return `seen ${entry.count}× · not applied yet`;
  }
}

/** The accessible name of a correction's remove button. */
export function removeCorrectionName(entry: DictionaryEntry): string {
  return `Remove ${entry.spoken} → ${entry.corrected}`;
}
