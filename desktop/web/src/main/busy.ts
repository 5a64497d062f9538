import type { BusySnapshot } from "./shell";

/**
 * What the main window is busy with, refreshed on every render of the shell, for
 * the screens that ask before quitting or updating.
 */
export const busySnapshot: BusySnapshot = { busy: false, meeting: false, ready: false, updating: false };

export function updateBusySnapshot(next: BusySnapshot): void {
  Object.assign(busySnapshot, next);
}
