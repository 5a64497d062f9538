/*
 * A screen recording made by the core, where the web view has no display
 * capture: the core films the screen (and the voice) and, once stopped,
 * puts the file into the draft itself.
 */

import type { Core } from "../core/channel";
import type { ScreenRecording } from "./capture";
import { k_recording_limit_ms } from "./model";

/** Starts the core's recording; a refusal of the core rejects with its error text. */
export async function startNativeRecording(core: Core, withVoice: boolean): Promise<ScreenRecording> {
  await core.invoke("feedbackRecordStart", { withVoice });
  const startedAt = Date.now();
  let ending = false;
  let resolve!: (value: Awaited<ScreenRecording["done"]>) => void;
  let reject!: (error: unknown) => void;
  const done = new Promise<Awaited<ScreenRecording["done"]>>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  const stop = () => {
    if (ending) return;
    ending = true;
    clearTimeout(limit);
    core.invoke("feedbackRecordStop").then((answer) => {
      const duration = typeof answer?.duration_ms === "number" ? answer.duration_ms : Date.now() - startedAt;
      // The core measured the voice: a silent one counts as nothing heard.
      resolve({ blob: null, type: "video/webm", duration_ms: duration, voice: withVoice, peak: answer?.silent === true ? 0 : 128 });
    }, reject);
  };
  const limit = setTimeout(stop, k_recording_limit_ms);
  return {
    voice: withVoice,
    startedAt,
    // A recording the core lost by itself (its screen or encoder failed) ends here too.
    sample: () => {
      if (ending) return;
      core.invoke("feedbackRecordStatus").then(
        (status) => status?.recording === false && stop(),
        () => {},
      );
    },
    stop,
    discard: () => {
      if (ending) return;
      ending = true;
      clearTimeout(limit);
      core.invoke("feedbackRecordCancel").then(
        () => resolve(null),
        () => resolve(null),
      );
    },
    done,
  };
}
