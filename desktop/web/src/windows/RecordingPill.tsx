export function RecordingPill() {
  return <div class="vesk-recording-pill" />;
}
