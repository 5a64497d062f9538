import { useEffect, useState } from "preact/hooks";
import { pageCore as core } from "../core/page";
import { asCodePair, isRowActive, k_menu_pairs, type MenuMode, type MenuPair } from "../panels/pairs";

function close(): void {
  core.invoke("closeTranslateMenu").catch(() => {});
}

function choose(row: MenuPair): void {
  // A refused change is left to the page's handler of unhandled rejections; the menu closes either way.
  void core.invoke("setTranslateMode", { from: row.from, to: row.to }).finally(close);
}

export function TranslateMenu() {
  const [mode, setMode] = useState<MenuMode>("unknown");

  useEffect(() => {
    let gone = false;
    core.invoke("getTranslateMode").then(
      (answer) => {
        if (!gone) setMode(asCodePair(answer));
      },
      () => {},
    );
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    window.addEventListener("blur", close);
    window.addEventListener("keydown", onKey);
    return () => {
      gone = true;
      window.removeEventListener("blur", close);
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  return (
    <div class="vesk-translate-menu">
      <div class="vesk-panel-header">Translate</div>
      <div class="vesk-translate-menu-rows">
        {k_menu_pairs.map((row) => {
          const active = isRowActive(row, mode);
          return (
            <button
              type="button"
              key={row.label}
              class="vesk-menu-item"
              aria-pressed={active ? "true" : "false"}
              onClick={() => choose(row)}
            >
              <span>{row.label}</span>
              {active && <span class="vesk-menu-check">✓</span>}
            </button>
          );
        })}
      </div>
    </div>
  );
}
