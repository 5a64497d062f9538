import type { Core } from "../core/channel";
import { pageCore } from "../core/page";
import { restartAfterUpdate } from "../updates";

export type ExitKind = "quit" | "restart";
export type ExitConfirmer = (kind: ExitKind) => Promise<boolean>;

// The one dialog that asks; none while the main window has not mounted it.
let confirmer: ExitConfirmer | null = null;

/** Makes `next` the dialog that asks; the function it gives back removes it again. */
export function registerExitConfirmer(next: ExitConfirmer): () => void {
  confirmer = next;
  return () => {
    if (confirmer === next) confirmer = null;
  };
}

/** Whether quitting or restarting may go ahead: asked only while a meeting records. */
export async function confirmExit(kind: ExitKind, core: Core = pageCore): Promise<boolean> {
  let meeting = false;
  try {
    meeting = (await core.invoke("exitBusy"))?.meeting === true;
  } catch {
    // Without an answer nothing counts as busy, so quitting is never stuck.
  }
  if (!meeting || confirmer === null) return true;
  return confirmer(kind);
}

/** Relaunches the application unless the user keeps a recording meeting; answers whether it did. */
export async function restartApp(core: Core = pageCore): Promise<boolean> {
  if (!(await confirmExit("restart", core))) return false;
  await restartAfterUpdate();
  return true;
}
