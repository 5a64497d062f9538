export function TranslateMenu() {
  return <div class="vesk-translate-menu" />;
}
