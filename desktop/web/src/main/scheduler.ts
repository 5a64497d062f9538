/**
 * The timer seam of the main window's models: the page uses the browser's timers,
 * tests use ManualScheduler and move time on by hand instead of waiting.
 */
export type TimerHandle = number;

export interface EveryOptions {
  /** Keeps running while the page is hidden (a check the user must hear of even then). */
  whileHidden?: boolean;
}

export interface Scheduler {
  /** Calls `run` once after `ms` milliseconds. */
  after(ms: number, run: () => void): TimerHandle;
  /** Calls `run` every `ms` milliseconds until cancelled. */
  every(ms: number, run: () => void, options?: EveryOptions): TimerHandle;
  cancel(handle: TimerHandle | undefined): void;
  /** Wall-clock time in Unix milliseconds. */
  now(): number;
}

/** Whether the page is shown, and word when that changes. */
export interface PageVisibility {
  hidden(): boolean;
  /** Calls `changed` each time the page is shown or hidden; the answer stops that. */
  onChange(changed: () => void): () => void;
}

export const documentVisibility: PageVisibility = {
  hidden: () => document.visibilityState === "hidden",
  onChange: (changed) => {
    document.addEventListener("visibilitychange", changed);
    return () => document.removeEventListener("visibilitychange", changed);
  },
};

interface HeldTimer {
  handle: TimerHandle;
  ms: number;
  run: () => void;
  /** When it last ran, or was set. */
  last: number;
  inner: TimerHandle | undefined;
}

/**
 * The base scheduler with its repeating timers held while the page is hidden,
 * so a page in a hidden window polls nothing. A timer that fell due while the
 * page was hidden runs at once when it is shown, then keeps its period from
 * there; one that did not runs when its period is up. One-shot timers, and
 * repeating ones asked to run `whileHidden`, run as the base runs them.
 */
export function heldWhileHidden(base: Scheduler, page: PageVisibility): Scheduler {
  const held = new Map<TimerHandle, HeldTimer>();
  let nextHandle = -1;
  let stopListening: (() => void) | undefined;

  const fire = (timer: HeldTimer) => {
    timer.last = base.now();
    timer.run();
  };
  const repeat = (timer: HeldTimer) => {
    // A run may have cancelled its own timer.
    if (held.has(timer.handle)) timer.inner = base.every(timer.ms, () => fire(timer));
  };
  const shown = (timer: HeldTimer) => {
    const left = timer.ms - (base.now() - timer.last);
    if (left > 0) {
      timer.inner = base.after(left, () => {
        fire(timer);
        repeat(timer);
      });
      return;
    }
    fire(timer);
    repeat(timer);
  };
  const changed = () => {
    const hidden = page.hidden();
    for (const timer of [...held.values()]) {
      base.cancel(timer.inner);
      timer.inner = undefined;
      if (!hidden) shown(timer);
    }
  };

  return {
    after: (ms, run) => base.after(ms, run),
    every: (ms, run, options) => {
      if (options?.whileHidden) return base.every(ms, run, options);
      const timer: HeldTimer = { handle: nextHandle--, ms, run, last: base.now(), inner: undefined };
      held.set(timer.handle, timer);
      stopListening ??= page.onChange(changed);
      if (!page.hidden()) repeat(timer);
      return timer.handle;
    },
    cancel: (handle) => {
      const timer = handle === undefined ? undefined : held.get(handle);
      if (timer === undefined) return base.cancel(handle);
      base.cancel(timer.inner);
      held.delete(timer.handle);
      if (held.size === 0 && stopListening !== undefined) {
        stopListening();
        stopListening = undefined;
      }
    },
    now: () => base.now(),
  };
}

const k_plain_browser_scheduler: Scheduler = {
  after: (ms, run) => setTimeout(run, ms) as unknown as TimerHandle,
  every: (ms, run) => setInterval(run, ms) as unknown as TimerHandle,
  cancel: (handle) => {
    if (handle === undefined) return;
    clearTimeout(handle);
    clearInterval(handle);
  },
  now: () => Date.now(),
};

/** The browser's timers; a hidden page's repeating ones wait until it is shown. */
export const browserScheduler: Scheduler = heldWhileHidden(k_plain_browser_scheduler, documentVisibility);

interface ManualTimer {
  due: number;
  period: number | undefined;
  run: () => void;
}

/** A scheduler whose time only moves when `advance` is called. */
export class ManualScheduler implements Scheduler {
  private timers = new Map<TimerHandle, ManualTimer>();
  private nextHandle = 1;
  private time: number;

  constructor(start = 0) {
    this.time = start;
  }

  after(ms: number, run: () => void): TimerHandle {
    const handle = this.nextHandle++;
    this.timers.set(handle, { due: this.time + ms, period: undefined, run });
    return handle;
  }

  every(ms: number, run: () => void): TimerHandle {
    const handle = this.nextHandle++;
    this.timers.set(handle, { due: this.time + ms, period: ms, run });
    return handle;
  }

  cancel(handle: TimerHandle | undefined): void {
    if (handle !== undefined) this.timers.delete(handle);
  }

  now(): number {
    return this.time;
  }

  /** Timers still waiting to fire. */
  pending(): number {
    return this.timers.size;
  }

  /** Moves time on by `ms`, firing every timer that falls due on the way, in order. */
  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      let next: [TimerHandle, ManualTimer] | undefined;
      for (const entry of this.timers) {
        if (entry[1].due <= end && (next === undefined || entry[1].due < next[1].due)) next = entry;
      }
      if (next === undefined) break;
      const [handle, timer] = next;
      this.time = timer.due;
      if (timer.period === undefined) this.timers.delete(handle);
      else timer.due += timer.period;
      timer.run();
    }
    this.time = end;
  }
}
