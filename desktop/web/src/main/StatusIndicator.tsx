import type { DictationStatus } from "./status";

const k_words: Record<DictationStatus, string> = {
  idle: "Ready",
  starting: "Starting…",
  recording: "Recording",
  processing: "Transcribing…",
  error: "Error",
};

/** The dot and word in the header. */
export function StatusIndicator({ status }: { status: DictationStatus }) {
  return (
    <span class={`vesk-status vesk-status-${status}`} role="status">
      <span class="vesk-status-dot" aria-hidden="true" />
      <span class="vesk-status-word">{k_words[status]}</span>
    </span>
  );
}
