// What the language pill shows, and the order in which the core's answers may change it.

import { asCodePair, parseModePayload, type CodePair } from "./pairs";

export type PillDisplay =
  | { kind: "pair"; from: string; to: string }
  | { kind: "language"; text: string }
  | null;

export function pairDisplay(pair: CodePair): PillDisplay {
  return { kind: "pair", from: pair[0].toUpperCase(), to: pair[1].toUpperCase() };
}

/** A single dictation language; auto-detect and an empty language show nothing. */
export function languageDisplay(language: unknown): PillDisplay {
  if (typeof language !== "string" || language === "" || language === "auto") return null;
  return { kind: "language", text: language.toUpperCase() };
}

export const k_get_translate_mode = "get_translate_mode";
export const k_get_language = "get_language";
export const k_show_translate_menu = "show_translate_menu";

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface LangPillModel {
  mount(): Promise<void>;
  modeChanged(payload: unknown): Promise<void>;
  languageChanged(payload: unknown): Promise<void>;
  click(): void;
}

/**
 * Each mount or event starts a new round of questions to the core; answers of
 * an older round that arrive late are dropped, so the newest round wins.
 */
export function createLangPillModel(invoke: Invoke, show: (display: PillDisplay) => void): LangPillModel {
  let round = 0;

  function begin(): (display: PillDisplay) => void {
    const mine = ++round;
    return (display) => {
      if (mine === round) show(display);
    };
  }

  async function showLanguage(apply: (display: PillDisplay) => void): Promise<void> {
    try {
      apply(languageDisplay(await invoke(k_get_language)));
    } catch {
      apply(null);
    }
  }

  async function fromMode(apply: (display: PillDisplay) => void, noPair: () => Promise<void>): Promise<void> {
    let answer: unknown;
    try {
      answer = await invoke(k_get_translate_mode);
    } catch {
      apply(null);
      return;
    }
    const pair = asCodePair(answer);
    if (pair !== null) apply(pairDisplay(pair));
    else await noPair();
  }

  return {
    async mount() {
      const apply = begin();
      await fromMode(apply, () => showLanguage(apply));
    },
    async modeChanged(payload) {
      const apply = begin();
      const mode = parseModePayload(payload);
      if (mode.kind === "pair") apply(pairDisplay(mode.pair));
      else if (mode.kind === "none") await showLanguage(apply);
      else apply(null);
    },
    async languageChanged(payload) {
      const apply = begin();
      await fromMode(apply, async () => apply(languageDisplay(payload)));
    },
    click() {
      invoke(k_show_translate_menu).catch(() => {});
    },
  };
}
