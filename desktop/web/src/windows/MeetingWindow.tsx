import { useEffect } from "preact/hooks";
import { useCore } from "../core/context";
import { logError } from "../log";
import { useModel } from "../main/hooks/core";
import { browserScheduler } from "../main/scheduler";
import { MeetingWindowModel } from "../meetings/window/live";
import { Panes } from "../meetings/window/Panes";
import { Strips } from "../meetings/window/Strips";
import { footerText, windowTitle } from "../meetings/window/texts";
import { Toolbar } from "../meetings/window/Toolbar";

/** The companion of a running meeting recording: its clock, levels, notices, notes and live transcript. */
export function MeetingWindow() {
  const core = useCore();
  const model = useModel(() => new MeetingWindowModel(core, browserScheduler), [core]);
  useEffect(() => model.mount(), [model]);

  const live = model.live;
  const title = windowTitle(live);
  useEffect(() => {
    document.title = title;
    core.invoke("setWindowTitle", { title }).catch((error: unknown) => logError(`[meetings] set title failed: ${String(error)}`));
  }, [core, title]);

  if (live === null) {
    return (
      <div class="mt mt-live">
        <p class="mt-empty mt-meta">No meeting is being recorded.</p>
      </div>
    );
  }
  return (
    <div class="mt mt-live" key={live.id}>
      <Toolbar model={model} />
      <Strips model={model} />
      <Panes model={model} />
      <footer class="mt-foot mt-meta">
        <span>{footerText(model.inPerson)}</span>
        <span class="mt-bar-grow" />
        <span>Dictation still works</span>
      </footer>
    </div>
  );
}
