import { useEffect, useRef } from "preact/hooks";
import { logInfo } from "../log";

/** Runs once the browser has drawn the frame that holds the document as it is now. */
function afterPaint(run: () => void): void {
  requestAnimationFrame(() => setTimeout(run, 0));
}

/**
 * Logs when the list first drew its rows (since the page started) and how long each
 * "Show older" took until the older rows were drawn, so the log tells how the history
 * screen keeps up with many rows. Answers what the "Show older" button calls first.
 */
export function useDrawLog(count: number, log: (message: string) => void = logInfo): () => void {
  const firstDrawn = useRef(false);
  const olderAsked = useRef<{ at: number; count: number } | null>(null);
  useEffect(() => {
    if (count === 0) return;
    if (!firstDrawn.current) {
      firstDrawn.current = true;
      afterPaint(() => log(`[ui] history drew ${count} rows ${Math.round(performance.now())} ms after the page started`));
      return;
    }
    const asked = olderAsked.current;
    if (asked === null || count <= asked.count) return;
    olderAsked.current = null;
    afterPaint(() => log(`[ui] history drew ${count} rows ${Math.round(performance.now() - asked.at)} ms after Show older`));
  }, [count]);
  return () => {
    olderAsked.current = { at: performance.now(), count };
  };
}
