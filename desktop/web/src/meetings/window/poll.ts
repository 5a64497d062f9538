// The live transcript of the meeting window: polled from the service by cursor,
// with only the chunks that changed replaced, and a back-off after rate limiting.

import type { Scheduler, TimerHandle } from "../../main/scheduler";
import type { TranscriptCursor } from "../data";

export const POLL_MS = 2_000;
// Until this long after polling began a missing transcript still counts as starting.
export const FIRST_CHUNK_MS = 60_000;
const k_backoff_min_ms = 4_000;
const k_backoff_max_ms = 30_000;

/** The part of a transcript line the poll needs to merge and order. */
export interface PolledLine {
  id: string;
  chunk?: string | null;
  channel: string;
  start_ms: number;
}

export interface TranscriptPage<L extends PolledLine> {
  lines: readonly L[];
  dropped: readonly string[];
  cursor: TranscriptCursor;
  behind_s: number;
}

export type Availability = "yes" | "missing" | "late";

export interface TranscriptView<L extends PolledLine> {
  lines: readonly L[];
  /** Seconds the transcript lags, null until the first answer. */
  behind: number | null;
  availability: Availability;
}

function chunkOf(line: PolledLine): string {
  return line.chunk ?? line.id;
}

/** Kept lines of a re-sent or dropped chunk give way to the new ones; the result is in time order. */
export function mergeLines<L extends PolledLine>(kept: readonly L[], added: readonly L[], dropped: readonly string[]): L[] {
  const replaced = new Set<string>(dropped);
  for (const line of added) replaced.add(chunkOf(line));
  const merged = kept.filter((line) => !replaced.has(chunkOf(line))).concat(added);
  return merged.sort((a, b) => a.start_ms - b.start_ms || (a.channel < b.channel ? -1 : a.channel > b.channel ? 1 : 0));
}

/** Each rate-limited answer in a row doubles the wait, from 4 s up to 30 s. */
export function nextBackoff(backoffMs: number): number {
  return Math.min(Math.max(backoffMs * 2, k_backoff_min_ms), k_backoff_max_ms);
}

const k_rate_limited = /http_429/i;
const k_retry_after = /retry_after=(\d+(?:\.\d+)?)/i;

export function isRateLimited(error: unknown): boolean {
  return k_rate_limited.test(String(error));
}

/** The service's retry-after of a rate-limited error in ms, 0 when it gives none. */
export function retryAfterMs(error: unknown): number {
  const match = k_retry_after.exec(String(error));
  return match === null ? 0 : Number(match[1]) * 1000;
}

export interface TranscriptPollOptions<L extends PolledLine> {
  scheduler: Scheduler;
  fetch: (cursor: TranscriptCursor) => Promise<TranscriptPage<L>>;
  isFeatureAbsent: (error: unknown) => boolean;
  onChange: (view: TranscriptView<L>) => void;
  onFailure: (error: unknown) => void;
}

/**
 * One meeting's poll: at once, then POLL_MS after each answer, or after the
 * back-off once the service limits the rate. The next poll is only planned when
 * the previous one has answered, so two never run at a time. Everything it
 * knows starts over with the next meeting, which gets a poll of its own.
 */
export class TranscriptPoll<L extends PolledLine> {
  private view: TranscriptView<L> = { lines: [], behind: null, availability: "yes" };
  private cursor: TranscriptCursor = null;
  private backoffMs = 0;
  private stopped = false;
  private timer: TimerHandle | undefined;
  private readonly began: number;

  constructor(private readonly options: TranscriptPollOptions<L>) {
    this.began = options.scheduler.now();
    void this.poll();
  }

  stop(): void {
    this.stopped = true;
    this.options.scheduler.cancel(this.timer);
  }

  private async poll(): Promise<void> {
    let waitMs = POLL_MS;
    try {
      const page = await this.options.fetch(this.cursor);
      if (this.stopped) return;
      this.took(page);
    } catch (error) {
      if (this.stopped) return;
      waitMs = this.failed(error);
    }
    this.timer = this.options.scheduler.after(waitMs, () => void this.poll());
  }

  private took(page: TranscriptPage<L>): void {
    this.cursor = page.cursor;
    this.backoffMs = 0;
    const changed = page.lines.length > 0 || page.dropped.length > 0;
    const lines = changed ? mergeLines(this.view.lines, page.lines, page.dropped) : this.view.lines;
    this.update({ lines, behind: page.behind_s, availability: "yes" });
  }

  /** What a failure means for the pane; answers the wait before the next poll. */
  private failed(error: unknown): number {
    if (isRateLimited(error)) {
      this.backoffMs = nextBackoff(this.backoffMs);
      return Math.max(this.backoffMs, retryAfterMs(error));
    }
    if (this.options.isFeatureAbsent(error)) {
      const starting = this.cursor === null && this.options.scheduler.now() - this.began < FIRST_CHUNK_MS;
      this.update({ ...this.view, availability: starting ? "yes" : "missing" });
    } else {
      this.update({ ...this.view, availability: "late" });
      this.options.onFailure(error);
    }
    return POLL_MS;
  }

  private update(view: TranscriptView<L>): void {
    this.view = view;
    this.options.onChange(view);
  }
}
