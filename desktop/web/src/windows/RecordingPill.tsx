import { useEffect, useLayoutEffect, useMemo, useState } from "preact/hooks";
import { accelerated } from "../bridge";
import { pageCore } from "../core/page";
import { logInfo } from "../log";
import { MeterHandover, meterPlace } from "../pill/desktop-meter";
import { PillMachine, type Scheduler } from "../pill/machine";
import { k_bar_count, MeterPainter } from "../pill/meter";
import { pillAccessibleName } from "../pill/texts";
import { PillContent, pillClasses, type BarRef } from "../pill/views";

const k_page_scheduler: Scheduler = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
  setInterval: (fn, ms) => window.setInterval(fn, ms),
  clearInterval: (handle) => window.clearInterval(handle as number),
};

/** The screen of the window "recording-overlay": a mirror of the dictation the core runs. */
export function RecordingPill() {
  const [machine] = useState(
    () =>
      new PillMachine({
        core: pageCore,
        log: logInfo,
        scheduler: k_page_scheduler,
        signals: window,
      }),
  );
  const [view, setView] = useState(() => machine.view());
  // The meter writes heights straight into these elements, so it never re-renders the pill,
  // and only when a height moved.
  const bars = useMemo(() => {
    const elements: Array<HTMLElement | null> = new Array(k_bar_count).fill(null);
    const painter = new MeterPainter(
      // At once: the levels come slower than frames and the engine folds a frame's height
      // changes into one paint. Waiting on requestAnimationFrame kept the screen's refresh
      // ticking in the shell and the page for as long as the meter moved.
      (draw) => draw(),
      (heights) =>
        heights.forEach((height, k) => {
          const bar = elements[k];
          if (bar) bar.style.height = `${height}px`;
        }),
    );
    // While the desktop draws the bars over the page, the page's own stay in place, unseen.
    let hidden = false;
    const conceal = (bar: HTMLElement) => {
      bar.style.visibility = hidden ? "hidden" : "";
    };
    const handover = new MeterHandover({
      show: (place) => pageCore.invoke("showPillMeter", { place }),
      hide: () => pageCore.invoke("hidePillMeter"),
      taken: (taken) => {
        hidden = taken;
        for (const bar of elements) if (bar) conceal(bar);
        // What the page drew last is long out of date when it takes the bars back.
        if (!taken) painter.forget();
      },
    });
    const refs: BarRef[] = elements.map((_, k) => (element) => {
      if (element !== null && element !== elements[k]) {
        painter.forget();
        conceal(element);
      }
      elements[k] = element;
    });
    return { elements, refs, painter, handover };
  }, []);
  // Where the screen draws without a graphics processor the pill keeps to effects that paint cheaply.
  const [plain] = useState(() => !accelerated());

  useEffect(() => {
    const unsubscribe = machine.subscribe(() => setView(machine.view()));
    machine.setMeterSink((heights) => {
      if (!bars.handover.taken) bars.painter.update(heights);
    });
    machine.start();
    return () => {
      unsubscribe();
      machine.setMeterSink(undefined);
      machine.stop();
    };
  }, [machine, bars]);

  // After each render the row may have moved or gone; the desktop's bars follow it.
  const placeMeter = () => {
    if (plain) bars.handover.place(meterPlace(bars.elements));
  };
  useLayoutEffect(placeMeter);

  const name = pillAccessibleName({ ...view, offer: view.shownOffer });
  return (
    <div
      class={plain ? "vesk-recording-pill vesk-recording-pill--plain" : "vesk-recording-pill"}
      onClick={() => machine.click()}
      // The pill eases into a new look; where it ends, the row may lie elsewhere.
      onTransitionEnd={placeMeter}
    >
      <div class={pillClasses(view)} role="status" aria-label={name}>
        <PillContent view={view} machine={machine} bars={bars.refs} />
      </div>
    </div>
  );
}
