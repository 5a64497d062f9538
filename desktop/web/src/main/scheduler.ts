/**
 * The timer seam of the main window's models: the page uses the browser's timers,
 * tests use ManualScheduler and move time on by hand instead of waiting.
 */
export type TimerHandle = number;

export interface Scheduler {
  /** Calls `run` once after `ms` milliseconds. */
  after(ms: number, run: () => void): TimerHandle;
  /** Calls `run` every `ms` milliseconds until cancelled. */
  every(ms: number, run: () => void): TimerHandle;
  cancel(handle: TimerHandle | undefined): void;
  /** Wall-clock time in Unix milliseconds. */
  now(): number;
}

export const browserScheduler: Scheduler = {
  after: (ms, run) => setTimeout(run, ms) as unknown as TimerHandle,
  every: (ms, run) => setInterval(run, ms) as unknown as TimerHandle,
  cancel: (handle) => {
    if (handle === undefined) return;
    clearTimeout(handle);
    clearInterval(handle);
  },
  now: () => Date.now(),
};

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
