export function TranslatePreview() {
  return <div class="vesk-translate-preview" />;
}
