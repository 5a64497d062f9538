import { useCore } from "../../core/context";
import type { HistoryModel } from "../../history/model";
import type { Scheduler } from "../scheduler";
import { DictationStatusModel } from "../status";
import { useCoreEvents, useModel } from "./core";

/** The header's dictation status and the footer's error and warning lines. */
export function useDictationStatus(scheduler: Scheduler): DictationStatusModel {
  const core = useCore();
  return useModel(() => new DictationStatusModel(core, scheduler), [core, scheduler]);
}

/** A take from start to text; a finished text with words is in the history, so it is fetched. */
export function useDictationProgress(dictation: DictationStatusModel, history: HistoryModel): void {
  useCoreEvents(
    {
      recordingStarted: () => dictation.recordingStarted(),
      recordingProcessing: () => dictation.recordingProcessing(),
      transcriptionComplete: (text) => {
        if (dictation.transcriptionComplete(text)) void history.load("refresh");
      },
      transcriptionSilenced: () => dictation.transcriptionSilenced(),
    },
    [dictation, history],
  );
}

/** The footer's error line, from the core's dictation errors. */
export function useErrorLine(dictation: DictationStatusModel): void {
  useCoreEvents({ recordingError: (message) => dictation.recordingError(message) }, [dictation]);
}

/** The footer's warning once a recording hit the length limit. */
export function useAutoStopWarning(dictation: DictationStatusModel): void {
  useCoreEvents({ recordingAutoStopped: () => dictation.recordingAutoStopped() }, [dictation]);
}

/** A used-up quota is asked about again when the window is shown, besides the model's own timer. */
export function useQuotaRecheck(dictation: DictationStatusModel): void {
  useCoreEvents({ mainWindowOpened: () => dictation.windowOpened() }, [dictation]);
}
