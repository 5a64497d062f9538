import { k_changelog, type ReleaseRecord } from "./changelog";
import { plainText } from "./markup";
import { compareVersions, k_max_bullets, k_running_version, type Notes } from "./notes";

export const k_whats_new_key = "vesk.whatsNew";
/** A fresh install waits this long before its first notice. */
export const k_first_notice_wait_ms = 86_400_000;
/** Two notices are at least this far apart. */
export const k_between_notices_ms = 604_800_000;

/** What was announced last: `version` null means an install from before this record existed. */
export interface WhatsNewRecord {
  version: string | null;
  at: number;
  since: number;
}

/** The part of local storage the record lives in; tests hand in a map. */
export interface RecordStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function pageStorage(): RecordStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readRecord(store: RecordStore): WhatsNewRecord | null {
  let value: unknown;
  try {
    value = JSON.parse(store.getItem(k_whats_new_key) ?? "null");
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object") return null;
  const { version, at, since } = value as Record<string, unknown>;
  if ((version !== null && typeof version !== "string") || typeof at !== "number" || typeof since !== "number") return null;
  return { version, at, since };
}

function writeRecord(store: RecordStore, record: WhatsNewRecord): void {
  try {
    store.setItem(k_whats_new_key, JSON.stringify(record));
  } catch {
    // Without storage the notice simply comes again next time.
  }
}

/**
 * Stores the first record once the onboarded flag is known: an existing install
 * gets the notes of the running version later, a new user none for the version
 * installed first.
 */
export function seedWhatsNew(onboarded: boolean, now: number, store: RecordStore | null = pageStorage()): void {
  if (store === null || readRecord(store) !== null) return;
  writeRecord(store, onboarded ? { version: null, at: 0, since: 0 } : { version: k_running_version, at: 0, since: now });
}

/** The notes to announce now, if any; announcing them is recorded at once. */
export function pendingWhatsNew(
  now: number,
  store: RecordStore | null = pageStorage(),
  changelog: readonly ReleaseRecord[] = k_changelog,
  running: string = k_running_version,
): Notes | null {
  if (store === null) return null;
  let record = readRecord(store);
  if (record === null) {
    record = { version: running, at: 0, since: now };
    writeRecord(store, record);
  }
  if (now - record.since < k_first_notice_wait_ms || now - record.at < k_between_notices_ms) return null;
  const last = record.version;
  const candidates = changelog.filter(
    (release) =>
      release.features &&
      !compareVersions(release.version, running) &&
      (last === null ? release.version === running : compareVersions(release.version, last)),
  );
  if (candidates.length === 0) return null;
  writeRecord(store, { ...record, version: running, at: now });
  return {
    title: `Updated to v${running}`,
    bullets: candidates
      .flatMap((release) => release.bullets)
      .slice(0, k_max_bullets)
      .map(plainText),
  };
}
