// The rewrite prompt's quick actions, its key handling and the run of one rewrite.

import type { CoreInvoke } from "./pill";

export interface QuickAction {
  digit: string;
  /** Sent as the instruction. */
  key: string;
  label: string;
}

export const k_quick_actions: readonly QuickAction[] = [
  { digit: "1", key: "formal", label: "Make formal" },
  { digit: "2", key: "simplify", label: "Make concise" },
  { digit: "3", key: "bullets", label: "Bullet points" },
  { digit: "4", key: "fix", label: "Fix grammar" },
  { digit: "5", key: "context", label: "Use context" },
  { digit: "6", key: "translate", label: "Translate" },
];

/** `target` is the active pair's target code in upper case, or "" without a pair. */
export function quickActionLabel(action: QuickAction, target: string): string {
  if (action.key === "translate" && target !== "") return `Translate to ${target}`;
  return action.label;
}

export function hasSelection(text: string): boolean {
  return text.trim() !== "";
}

export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? 0 : trimmed.split(/\s+/).length;
}

export function wordCountLabel(text: string): string {
  const n = wordCount(text);
  return `${n} ${n === 1 ? "word" : "words"}`;
}

export const k_preview_chars = 240;

/** The first 240 characters, then "…" when there are more; a character is a code point. */
export function selectionPreview(text: string): string {
  const chars = Array.from(text);
  return chars.length > k_preview_chars ? chars.slice(0, k_preview_chars).join("") + "…" : text;
}

export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
}

export interface PromptKeyState {
  running: boolean;
  instructionEmpty: boolean;
  fieldFocused: boolean;
  selection: boolean;
}

export type PromptKeyAction =
  | { kind: "close" }
  | { kind: "run"; instruction: string }
  | { kind: "type"; char: string }
  | null;

/** What a key pressed anywhere in the prompt window does; null leaves it to the page. */
export function promptKeyAction(press: KeyPress, state: PromptKeyState): PromptKeyAction {
  if (press.key === "Escape") return { kind: "close" };
  if (state.running) return null;
  if (state.instructionEmpty) {
    const action = k_quick_actions.find((a) => a.digit === press.key);
    if (action !== undefined) return { kind: "run", instruction: action.key };
  }
  // key holds one printable character, or a name such as "Enter" or "ArrowUp".
  const printable = Array.from(press.key).length === 1;
  if (printable && !press.metaKey && !press.ctrlKey && !press.altKey && !state.fieldFocused && state.selection) {
    return { kind: "type", char: press.key };
  }
  return null;
}

export interface RewriteRunState {
  processing: boolean;
  /** The instruction being run; the quick action with this key is drawn as running. */
  running: string | null;
}

export interface RewriteRunner {
  /** Resolves once the core answered; false when nothing ran or the rewrite failed. */
  run(text: string, instruction: string): Promise<boolean>;
  state(): RewriteRunState;
}

export function createRewriteRunner(
  core: CoreInvoke,
  log: (message: string) => void,
  changed: (state: RewriteRunState) => void,
): RewriteRunner {
  let current: RewriteRunState = { processing: false, running: null };
  const set = (next: RewriteRunState) => {
    current = next;
    changed(next);
  };

  return {
    state: () => current,
    async run(text, instruction) {
      if (!hasSelection(text) || current.processing) return false;
      set({ processing: true, running: instruction });
      let screenContext = "";
      if (instruction === "context") {
        try {
          const answer = await core.invoke("getRewriteContext");
          if (typeof answer === "string") screenContext = answer;
        } catch {
          // Rewrites without the screen context.
        }
        log(`[rewrite-prompt] screen context: ${screenContext.length} chars`);
      }
      log(`[rewrite-prompt] rewriting ${text.length} chars with a ${instruction.length}-char instruction`);
      try {
        await core.invoke("rewriteText", { text, instruction, screenContext });
        // The core replaces the selection and removes this window; the prompt stays busy until then.
        return true;
      } catch (error) {
        log(`[rewrite-prompt] error: ${String(error)}`);
        set({ processing: false, running: null });
        return false;
      }
    },
  };
}
