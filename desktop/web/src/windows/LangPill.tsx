export function LangPill() {
  return <div class="vesk-lang-pill" />;
}
