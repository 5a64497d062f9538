import type { Unlisten } from "../bridge";
import type { Core } from "../core/channel";

const k_toggle = "toggle";

export type CoreAccess = Pick<Core, "invoke" | "listen">;

/**
 * Follows whether the recording mode is toggle: false at first, then the core's
 * answer, then every "recording-mode-changed". Returns the function that stops it.
 */
export function recordingModeWatch(core: CoreAccess, onChange: (toggle: boolean) => void): Unlisten {
  let stopped = false;
  let changedByEvent = false;
  let unlisten: Unlisten | undefined;
  onChange(false);
  core.invoke("getRecordingMode").then(
    (mode) => {
      // A change event is newer than an answer still on its way.
      if (!stopped && !changedByEvent) onChange(mode === k_toggle);
    },
    () => {},
  );
  void core
    .listen("recordingModeChanged", (mode) => {
      if (stopped) return;
      changedByEvent = true;
      onChange(mode === k_toggle);
    })
    .then((off) => {
      if (stopped) off();
      else unlisten = off;
    });
  return () => {
    stopped = true;
    unlisten?.();
  };
}
