import { useEffect } from "preact/hooks";
import { useCore } from "../../core/context";
import { HistoryModel } from "../../history/model";
import { logError, logWarn } from "../../log";
import type { Scheduler } from "../scheduler";
import type { AuthState } from "../shell";
import { useOnAccountChange } from "./account";
import { useCoreEvents, useModel } from "./core";

/** The history's rows, paging, search, selection and staged deletes. */
export function useHistory(scheduler: Scheduler): HistoryModel {
  const core = useCore();
  return useModel(() => new HistoryModel({ core, scheduler, logError, logWarn }), [core, scheduler]);
}

/** The core changed the history (another window, a sync): fetch it again. */
export function useHistoryRefresh(history: HistoryModel): void {
  useCoreEvents({ historyChanged: () => void history.load() }, [history]);
}

/** Syncs now and every minute; the model's disposal ends the loop. */
export function useSyncLoop(history: HistoryModel): void {
  useEffect(() => history.startSync(), [history]);
}

/** Another account means other rows: fetch at mount and whenever the signed-in flag changes. */
export function useHistoryForAccount(auth: AuthState | null, history: HistoryModel): void {
  useOnAccountChange(auth, () => void history.load(), [history]);
}
