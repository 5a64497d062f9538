import type { EventHandler, Unlisten } from "../bridge";

export const k_get_recording_mode = "get_recording_mode";
export const k_recording_mode_changed = "recording-mode-changed";
const k_toggle = "toggle";

export interface CoreAccess {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
}

/**
 * Follows whether the recording mode is toggle: false at first, then the core's
 * answer, then every "recording-mode-changed". Returns the function that stops it.
 */
export function recordingModeWatch(core: CoreAccess, onChange: (toggle: boolean) => void): Unlisten {
  let stopped = false;
  let changedByEvent = false;
  let unlisten: Unlisten | undefined;
  onChange(false);
  core.invoke<unknown>(k_get_recording_mode).then(
    (mode) => {
      // A change event is newer than an answer still on its way.
      if (!stopped && !changedByEvent) onChange(mode === k_toggle);
    },
    () => {},
  );
  void core
    .listen<unknown>(k_recording_mode_changed, (mode) => {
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
