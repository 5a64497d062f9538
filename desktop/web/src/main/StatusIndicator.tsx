import { useEffect, useState } from "preact/hooks";
import { accelerated } from "../bridge";
import type { DictationStatus } from "./status";

const k_words: Record<DictationStatus, string> = {
  idle: "Ready",
  starting: "Starting…",
  recording: "Recording",
  processing: "Transcribing…",
  error: "Error",
};

/** Whether the window is shown and has the focus: while the user dictates into another app it has neither. */
function useWindowInFront(): boolean {
  const [inFront, setInFront] = useState(() => document.visibilityState === "visible" && document.hasFocus());
  useEffect(() => {
    const update = (focused: boolean) => setInFront(document.visibilityState === "visible" && focused);
    const onFocus = () => update(true);
    const onBlur = () => update(false);
    const onVisibility = () => update(document.hasFocus());
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);
  return inFront;
}

/**
 * The dot and word in the header. The dot pulses only where that is cheap and
 * someone sees it: a software-drawn screen repaints the window for every step of
 * the pulse, so there, and whenever the window is hidden or behind another, it
 * holds steady in the state's colour.
 */
export function StatusIndicator({ status }: { status: DictationStatus }) {
  const [plain] = useState(() => !accelerated());
  const inFront = useWindowInFront();
  const still = plain || !inFront;
  return (
    <span class={`vesk-status vesk-status-${status}${still ? " vesk-status--still" : ""}`} role="status">
      <span class="vesk-status-dot" aria-hidden="true" />
      <span class="vesk-status-word">{k_words[status]}</span>
    </span>
  );
}
