// The pill's meter handed to the desktop: on a screen without a graphics processor every
// frame the page paints costs both web processes, so the page lays out the meter's row,
// leaves it empty and the core has the desktop draw the bars over it from the levels it
// already holds. The page then gets no levels and draws nothing while the meter moves.

import type { PillMeterPlace } from "../core/catalogue";

/** The row's place as the page laid it out, or undefined when it cannot be read. */
export function meterPlace(bars: ReadonlyArray<HTMLElement | null>): PillMeterPlace | undefined {
  const [first, second] = bars;
  const row = first?.parentElement;
  if (!first || !second || !row || !first.isConnected || bars.some((bar) => !bar?.isConnected)) return undefined;
  const box = row.getBoundingClientRect();
  const a = first.getBoundingClientRect();
  const b = second.getBoundingClientRect();
  const style = getComputedStyle(first);
  const color = parseColor(style.backgroundColor);
  if (color === undefined || a.width <= 0 || box.height <= 0) return undefined;
  // The bars show through every ancestor's opacity.
  let opacity = 1;
  for (let e: Element | null = first; e !== null; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity) || 0;
  return {
    x: a.left,
    y: box.top,
    height: box.height,
    barWidth: a.width,
    gap: b.left - a.right,
    radius: parseFloat(style.borderTopLeftRadius) || 0,
    color: [color[0], color[1], color[2], color[3] * opacity],
  };
}

/** "rgb(r, g, b)" or "rgba(r, g, b, a)" as the engine computes a color; anything else is undefined. */
export function parseColor(text: string): [number, number, number, number] | undefined {
  const match = /^rgba?\(\s*([\d.]+)[,\s]\s*([\d.]+)[,\s]\s*([\d.]+)(?:\s*[,/]\s*([\d.]+))?\s*\)$/.exec(text.trim());
  if (!match) return undefined;
  const [r, g, b] = [match[1], match[2], match[3]].map(Number);
  const a = match[4] === undefined ? 1 : Number(match[4]);
  return [r, g, b, a].every(Number.isFinite) ? [r!, g!, b!, a] : undefined;
}

export interface MeterHandoverPorts {
  show(place: PillMeterPlace): Promise<unknown>;
  hide(): Promise<unknown>;
  /** The desktop draws the bars (true) or the page must (false). */
  taken(taken: boolean): void;
}

/**
 * Keeps the desktop's meter on the row where the page last laid it out: a new place is
 * handed over, a row that went is taken back. Until the core answers, and where it
 * refuses, the page draws its own bars.
 */
export class MeterHandover {
  private sent: string | undefined;
  private isTaken = false;

  constructor(private readonly ports: MeterHandoverPorts) {}

  get taken(): boolean {
    return this.isTaken;
  }

  place(place: PillMeterPlace | undefined): void {
    if (place === undefined) {
      if (this.sent === undefined) return;
      this.sent = undefined;
      this.setTaken(false);
      this.ports.hide().catch(() => undefined);
      return;
    }
    const key = JSON.stringify(place);
    if (key === this.sent) return;
    this.sent = key;
    this.ports.show(place).then(
      () => {
        if (this.sent === key) this.setTaken(true);
      },
      () => {
        if (this.sent === key) this.setTaken(false);
      },
    );
  }

  private setTaken(taken: boolean): void {
    if (taken === this.isTaken) return;
    this.isTaken = taken;
    this.ports.taken(taken);
  }
}
