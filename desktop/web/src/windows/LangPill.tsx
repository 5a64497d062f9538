import { useEffect, useState } from "preact/hooks";
import { pageCore as core } from "../core/page";
import { unlistenAll } from "../core/unlisten";
import { createLangPillModel, type PillDisplay } from "../panels/pill";

export function LangPill() {
  const [display, setDisplay] = useState<PillDisplay>(null);

  useEffect(() => {
    let gone = false;
    const model = createLangPillModel(core, (next) => {
      if (!gone) setDisplay(next);
    });
    void model.mount();
    const onClick = () => model.click();
    window.addEventListener("click", onClick);
    const stopListening = unlistenAll([
      core.listen("translateModeChanged", (payload) => void model.modeChanged(payload)),
      core.listen("languageChanged", (payload) => void model.languageChanged(payload)),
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
