// The level meter: a short ring of smoothed input levels and the bar heights drawn from it.

export const k_bar_count = 11;
export const k_bar_min_px = 3;
export const k_bar_max_px = 16;
// Below this every bar would sit at its minimum, so the meter breathes instead of lying flat.
const k_silence = 0.003;
const k_keep = 0.55;
const k_take = 0.45;
const k_breath_period_ms = 1200;

export function emptyRing(): number[] {
  return new Array<number>(k_bar_count).fill(0);
}

/** An "audio-level" payload as a number; missing or non-numeric counts as 0. */
export function levelValue(payload: unknown): number {
  const value = typeof payload === "number" ? payload : typeof payload === "string" && payload.trim() !== "" ? Number(payload) : 0;
  return Number.isFinite(value) ? value : 0;
}

/** The core's tick: the levels of one "audio-level" event were read this far apart. */
export const k_level_spacing_ms = 33;

/** An "audio-level" payload as its levels, oldest first: one level, or an array of them. */
export function levelValues(payload: unknown): number[] {
  return Array.isArray(payload) ? payload.map(levelValue) : [levelValue(payload)];
}

/** Runs `run` after `ms` and answers what cancels it. */
export type Later = (run: () => void, ms: number) => () => void;

/**
 * Hands on the levels of each "audio-level" event one tick apart, the first at once, so a meter
 * moves as often as the core read them. A new event first hands on what of the last one still
 * waits: no level is lost or comes out of order.
 */
export class LevelPacer {
  private waiting: number[] = [];
  private cancel: (() => void) | undefined;

  constructor(
    private readonly later: Later,
    private readonly take: (level: number) => void,
  ) {}

  push(payload: unknown): void {
    this.flush();
    const [first, ...rest] = levelValues(payload);
    if (first === undefined) return;
    this.take(first);
    this.waiting = rest;
    this.arm();
  }

  /** Drops what still waits, for a meter that goes away. */
  stop(): void {
    this.cancel?.();
    this.cancel = undefined;
    this.waiting = [];
  }

  private flush(): void {
    const waiting = this.waiting;
    this.stop();
    for (const level of waiting) this.take(level);
  }

  private arm(): void {
    if (this.waiting.length === 0) return;
    this.cancel = this.later(() => {
      this.cancel = undefined;
      const next = this.waiting.shift();
      if (next !== undefined) this.take(next);
      this.arm();
    }, k_level_spacing_ms);
  }
}

/** Shifts the ring left by one; the new last value smooths the previous last towards v. */
export function pushLevel(ring: number[], v: number): void {
  const last = ring[ring.length - 1] ?? 0;
  ring.shift();
  ring.push(last * k_keep + v * k_take);
}

/** Bar heights in px, oldest bar first; t is the page's monotonic clock in ms. */
export function barHeights(ring: readonly number[], t: number): number[] {
  if (ring.every((value) => value < k_silence)) {
    return ring.map((_, k) => 4 + (Math.sin((t / k_breath_period_ms) * 2 * Math.PI + k * 0.5) * 0.5 + 0.5) * 3);
  }
  return ring.map((value) =>
    Math.min(k_bar_max_px, Math.max(k_bar_min_px, k_bar_min_px + Math.sqrt(Math.max(0, value)) * 50)),
  );
}

// Layout places boxes in 1/64 px steps: a height change below that moves no pixel.
const k_layout_step = 64;

/**
 * Draws bar heights at most once per `frame`, and only when they moved: an unchanged
 * meter asks for no frame at all. `frame` runs a draw, later (requestAnimationFrame)
 * or at once.
 */
export class MeterPainter {
  private drawn: number[] | undefined;
  private pending: number[] | undefined;
  private requested = false;

  constructor(
    private readonly frame: (draw: () => void) => void,
    private readonly paint: (heights: readonly number[]) => void,
  ) {}

  update(heights: readonly number[]): void {
    const next = heights.map((h) => Math.round(h * k_layout_step) / k_layout_step);
    const latest = this.pending ?? this.drawn;
    if (latest !== undefined && latest.length === next.length && latest.every((h, k) => h === next[k])) return;
    this.pending = next;
    if (this.requested) return;
    this.requested = true;
    this.frame(() => {
      this.requested = false;
      const heights = this.pending;
      this.pending = undefined;
      if (heights === undefined) return;
      this.drawn = heights;
      this.paint(heights);
    });
  }

  /** New bar elements show their own default height: the next update draws whatever it is. */
  forget(): void {
    this.drawn = undefined;
  }
}
