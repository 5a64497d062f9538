export function LiveWindow() {
  return <div class="vesk-live-window" />;
}
