import type { Core } from "../core/channel";
import { logError, logInfo } from "../log";
import { restartAfterUpdate } from "../updates";
import { confirmExit } from "./exit";
import { notesFromBody, type Notes } from "./notes";

export type InstallState = "available" | "downloading" | "ready" | "failed";

export interface FoundUpdate {
  version: string;
  notes: Notes | null;
}

/** Asks the shell's updater for a newer version; null when there is none. */
export async function checkUpdater(core: Core): Promise<FoundUpdate | null> {
  const answer = await core.invoke("updaterCheck");
  if (answer === null || typeof answer !== "object" || typeof answer.version !== "string") return null;
  return { version: answer.version, notes: notesFromBody(typeof answer.body === "string" ? answer.body : "") };
}

/** Whether the desktop shell came from the store, which then brings the updates; a failure counts as no. */
export async function isStoreInstall(core: Core): Promise<boolean> {
  try {
    return (await core.invoke("storeInstall")) === true;
  } catch {
    return false;
  }
}

export type InstallOutcome =
  /** The user kept a recording meeting: nothing was downloaded. */
  | { kind: "kept" }
  /** The second check found no update any more. */
  | { kind: "gone" }
  /** The verified package waits at `path` for the system's package manager. */
  | { kind: "staged"; version: string; path: string }
  /** The package was installed and the application relaunches. */
  | { kind: "installed"; version: string }
  | { kind: "failed"; error: string };

const k_signature_word = /signature/i;

export function logInstallFailure(error: string): void {
  if (k_signature_word.test(error)) logError(`[update] signature check failed: ${error}`);
  else logError(`[update] download failed: ${error}`);
}

/**
 * Downloads and installs the offered update. A recording meeting is asked about
 * before anything is downloaded, since an install ends in a restart. Where the
 * shell only stages the verified package, the outcome says where it lies.
 */
export async function installUpdate(core: Core, downloading: () => void): Promise<InstallOutcome> {
  if (!(await confirmExit("restart", core))) return { kind: "kept" };
  downloading();
  try {
    const found = await checkUpdater(core);
    if (found === null) return { kind: "gone" };
    const answer = await core.invoke("updaterDownloadAndInstall");
    const staged = answer !== null && typeof answer === "object" ? answer.staged : undefined;
    if (typeof staged === "string" && staged !== "") {
      logInfo(`[update] v${found.version} staged for the package manager: ${staged}`);
      return { kind: "staged", version: found.version, path: staged };
    }
    logInfo("[update] download+install complete, relaunching");
    // The user was asked before the download; asking again would only repeat it.
    restartAfterUpdate().catch((error: unknown) => logError(`[update] restart failed: ${String(error)}`));
    return { kind: "installed", version: found.version };
  } catch (error) {
    const text = String(error);
    logInstallFailure(text);
    return { kind: "failed", error: text };
  }
}
