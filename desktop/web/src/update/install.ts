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
  /** The second check found no update any more. */
  | { kind: "gone" }
  /** The verified package waits at `path` for the system's package manager. */
  | { kind: "staged"; version: string; path: string }
  /** The package was installed; the application relaunches unless the user keeps a recording meeting. */
  | { kind: "installed"; version: string }
  | { kind: "failed"; error: string };

const k_signature_word = /signature/i;

export function logInstallFailure(error: string): void {
  if (k_signature_word.test(error)) logError(`[update] signature check failed: ${error}`);
  else logError(`[update] download failed: ${error}`);
}

/**
 * Downloads and installs the offered update. Where the shell only stages the
 * verified package, the outcome says where it lies, and nothing ends or
 * restarts, so a recording meeting is not asked about. Only a relaunch after
 * an install would end a meeting: that is asked about first.
 */
export async function installUpdate(core: Core, downloading: () => void): Promise<InstallOutcome> {
  downloading();
  let version: string;
  try {
    const found = await checkUpdater(core);
    if (found === null) return { kind: "gone" };
    version = found.version;
    const answer = await core.invoke("updaterDownloadAndInstall");
    const staged = answer !== null && typeof answer === "object" ? answer.staged : undefined;
    if (typeof staged === "string" && staged !== "") {
      logInfo(`[update] v${version} staged for the package manager: ${staged}`);
      return { kind: "staged", version, path: staged };
    }
  } catch (error) {
    const text = String(error);
    logInstallFailure(text);
    return { kind: "failed", error: text };
  }
  logInfo("[update] download+install complete");
  if (await confirmExit("restart", core)) {
    logInfo("[update] relaunching");
    restartAfterUpdate().catch((error: unknown) => logError(`[update] restart failed: ${String(error)}`));
  }
  return { kind: "installed", version };
}
