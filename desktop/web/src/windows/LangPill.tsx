import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "../bridge";
import { unlistenAll } from "../panels/events";
import { createLangPillModel, type PillDisplay } from "../panels/pill";

export const k_translate_mode_changed = "translate-mode-changed";
export const k_language_changed = "language-changed";

export function LangPill() {
  const [display, setDisplay] = useState<PillDisplay>(null);

  useEffect(() => {
    let gone = false;
    const model = createLangPillModel(invoke, (next) => {
      if (!gone) setDisplay(next);
    });
    void model.mount();
    const onClick = () => model.click();
    window.addEventListener("click", onClick);
    const stopListening = unlistenAll([
      listen(k_translate_mode_changed, (payload) => void model.modeChanged(payload)),
      listen(k_language_changed, (payload) => void model.languageChanged(payload)),
    ]);
    return () => {
      gone = true;
      window.removeEventListener("click", onClick);
      stopListening();
    };
  }, []);

  if (display === null) return null;
  if (display.kind === "pair") {
    return (
      <div class="vesk-lang-pill vesk-lang-pill--pair" data-active="true">
        <span>{display.from}</span>
        <span class="vesk-lang-pill-arrow">→</span>
        <span>{display.to}</span>
      </div>
    );
  }
  return (
    <div class="vesk-lang-pill">
      <span>{display.text}</span>
    </div>
  );
}
