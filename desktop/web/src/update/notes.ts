import { k_changelog, type ReleaseRecord } from "./changelog";
import { plainText } from "./markup";

/** The version this front end was built with. */
export const k_running_version = "1.10.18";
/** No notes show more bullets than this. */
export const k_max_bullets = 3;
export const k_reliability_title = "Reliability fixes.";

/** What a release brings, as plain texts. */
export interface Notes {
  title: string;
  bullets: string[];
}

const k_compared_parts = 3;

function versionParts(version: string): number[] {
  return version.split(".").map((part) => Number(part));
}

/** True when `a` is a newer version than `b`; only the first three parts count, a missing one as 0. */
export function compareVersions(a: string, b: string): boolean {
  const left = versionParts(a);
  const right = versionParts(b);
  for (let i = 0; i < k_compared_parts; i++) {
    const x = left[i] ?? 0;
    const y = right[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

export function releaseRecord(version: string, changelog: readonly ReleaseRecord[] = k_changelog): ReleaseRecord | null {
  return changelog.find((record) => record.version === version) ?? null;
}

/** The notes of one release of the changelog; a release without features reads as reliability fixes. */
export function notesForVersion(version: string, changelog: readonly ReleaseRecord[] = k_changelog): Notes | null {
  const record = releaseRecord(version, changelog);
  if (record === null) return null;
  if (!record.features) return { title: k_reliability_title, bullets: [] };
  return { title: plainText(record.title), bullets: record.bullets.slice(0, k_max_bullets).map(plainText) };
}

const k_bullet_mark = "- ";

/** The notes of an update found on the feed, from the lines of its body: "- " lines are bullets. */
export function notesFromBody(body: string): Notes | null {
  const lines = body
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
  if (lines.length === 0) return null;
  const bullets = lines.filter((line) => line.startsWith(k_bullet_mark)).map((line) => line.slice(k_bullet_mark.length).trim());
  if (bullets.length === 0) return { title: lines.join(" "), bullets: [] };
  const title = lines.find((line) => !line.startsWith(k_bullet_mark)) ?? "";
  return { title, bullets: bullets.slice(0, k_max_bullets) };
}
