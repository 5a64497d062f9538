import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { asCodePair, isRowActive, k_menu_pairs, type MenuMode, type MenuPair } from "../panels/pairs";

export const k_set_translate_mode = "set_translate_mode";
export const k_close_translate_menu = "close_translate_menu";

function close(): void {
  invoke(k_close_translate_menu).catch(() => {});
}

function choose(row: MenuPair): void {
  // A refused change is left to the page's handler of unhandled rejections; the menu closes either way.
  void invoke(k_set_translate_mode, { from: row.from, to: row.to }).finally(close);
}

export function TranslateMenu() {
  const [mode, setMode] = useState<MenuMode>("unknown");

  useEffect(() => {
    let gone = false;
    invoke("get_translate_mode").then(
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
