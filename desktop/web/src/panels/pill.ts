// What the language pill shows, and the order in which the core's answers may change it.

import type { Core } from "../core/channel";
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

export type CoreInvoke = Pick<Core, "invoke">;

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
export function createLangPillModel(core: CoreInvoke, show: (display: PillDisplay) => void): LangPillModel {
  let round = 0;

  function begin(): (display: PillDisplay) => void {
    const mine = ++round;
    return (display) => {
      if (mine === round) show(display);
    };
  }

  async function showLanguage(apply: (display: PillDisplay) => void): Promise<void> {
    try {
      apply(languageDisplay(await core.invoke("getLanguage")));
    } catch {
      apply(null);
    }
  }

  async function fromMode(apply: (display: PillDisplay) => void, noPair: () => Promise<void>): Promise<void> {
    let answer: unknown;
    try {
      answer = await core.invoke("getTranslateMode");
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
      core.invoke("showTranslateMenu").catch(() => {});
    },
  };
}
