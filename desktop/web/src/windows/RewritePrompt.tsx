import { useEffect, useRef, useState } from "preact/hooks";
import { commandName } from "../core/channel";
import { pageCore as core } from "../core/page";
import { logInfo } from "../log";
import { comboLabel, type Combo } from "../main/labels";
import { promptCombo as promptOf } from "../panels/combo";
import { asCodePair } from "../panels/pairs";
import {
  createRewriteRunner,
  hasSelection,
  k_quick_actions,
  promptKeyAction,
  quickActionLabel,
  selectionPreview,
  wordCountLabel,
  type RewriteRunner,
  type RewriteRunState,
} from "../panels/rewrite";

export const k_instruction_placeholder = "tighten this and make it sound less anxious";

function close(): void {
  core.invoke("closeRewritePrompt").catch(() => {});
}

export function RewritePrompt() {
  const [loading, setLoading] = useState(true);
  const [text, setText] = useState("");
  const [promptCombo, setPromptCombo] = useState<Combo | null>(null);
  const [target, setTarget] = useState("");
  const [instruction, setInstruction] = useState("");
  const [runState, setRunState] = useState<RewriteRunState>({ processing: false, running: null });
  const cardRef = useRef<HTMLDivElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  const runnerRef = useRef<RewriteRunner | null>(null);
  runnerRef.current ??= createRewriteRunner(core, logInfo, setRunState);
  const runner = runnerRef.current;

  // The window's key handler is installed once and reads the newest values from here.
  const latest = useRef({ text, instruction });
  latest.current = { text, instruction };

  useEffect(() => {
    let gone = false;
    core.invoke("getRewriteText").then(
      (answer) => {
        const selected = typeof answer === "string" ? answer : "";
        logInfo(`[rewrite-prompt] got ${selected.length} chars from state`);
        if (gone) return;
        setText(selected);
        setLoading(false);
      },
      (error: unknown) => {
        logInfo(`[rewrite-prompt] ${commandName("getRewriteText")} failed: ${String(error)}`);
        if (!gone) setLoading(false);
      },
    );
    core.invoke("getComboHotkeys").then(
      (answer) => {
        if (!gone) setPromptCombo(promptOf(answer));
      },
      (error: unknown) => logInfo(`[rewrite-prompt] ${commandName("getComboHotkeys")} failed: ${String(error)}`),
    );
    core.invoke("getTranslateMode").then(
      (answer) => {
        const pair = asCodePair(answer);
        if (!gone && pair !== null) setTarget(pair[1].toUpperCase());
      },
      () => {},
    );

    const onKey = (event: KeyboardEvent) => {
      const { text: selected, instruction: typed } = latest.current;
      const action = promptKeyAction(event, {
        running: runner.state().processing,
        instructionEmpty: typed === "",
        fieldFocused: fieldRef.current !== null && document.activeElement === fieldRef.current,
        selection: hasSelection(selected),
      });
      if (action === null) return;
      event.preventDefault();
      if (action.kind === "close") close();
      else if (action.kind === "run") void runner.run(selected, action.instruction);
      else {
        setInstruction(typed + action.char);
        fieldRef.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      gone = true;
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  useEffect(() => {
    if (!loading) cardRef.current?.focus();
  }, [loading]);

  const processing = runState.processing;
  const applyFree = () => {
    const trimmed = instruction.trim();
    if (trimmed !== "") void runner.run(text, trimmed);
  };

  return (
    <div class="vesk-rewrite-prompt">
      <div class="vesk-rewrite-card" data-theme="day" tabIndex={-1} ref={cardRef}>
        {loading ? (
          <div class="vesk-rewrite-loading">Loading…</div>
        ) : !hasSelection(text) ? (
          <div class="vesk-rewrite-empty">
            Select text first, then press <kbd class="vesk-kbd">{comboLabel(promptCombo)}</kbd>
          </div>
        ) : (
          <>
            <div class="vesk-panel-header">{processing ? "Rewriting…" : `Selected · ${wordCountLabel(text)}`}</div>
            <div class="vesk-rewrite-selection">{`"${selectionPreview(text)}"`}</div>
            <div class="vesk-panel-header">Quick actions</div>
            <div class="vesk-rewrite-actions">
              {k_quick_actions.map((action) => (
                <button
                  type="button"
                  key={action.key}
                  class="vesk-rewrite-action"
                  data-running={runState.running === action.key ? "true" : undefined}
                  disabled={processing}
                  onClick={() => void runner.run(text, action.key)}
                >
                  <kbd class="vesk-kbd">{action.digit}</kbd>
                  <span>{quickActionLabel(action, target)}</span>
                </button>
              ))}
            </div>
            <div class="vesk-panel-header">Or describe the change</div>
            <input
              ref={fieldRef}
              type="text"
              class="vesk-rewrite-field"
              placeholder={k_instruction_placeholder}
              value={instruction}
              disabled={processing}
              onInput={(event) => setInstruction((event.currentTarget as HTMLInputElement).value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && !processing) {
                  event.preventDefault();
                  applyFree();
                }
              }}
            />
            <div class="vesk-rewrite-footer">
              <span class="vesk-rewrite-hint">
                {processing && "rewriting… "}
                <kbd class="vesk-kbd">esc</kbd>
                {processing ? " cancel" : " dismiss"}
              </span>
              <span class="vesk-rewrite-apply-area">
                <span class="vesk-rewrite-ai">ai</span>
                {instruction.trim() !== "" && (
                  <button type="button" class="vesk-rewrite-apply" disabled={processing} onClick={applyFree}>
                    {processing ? (
                      "Rewriting…"
                    ) : (
                      <>
                        Apply <kbd class="vesk-kbd vesk-kbd--dark">↵</kbd>
                      </>
                    )}
                  </button>
                )}
              </span>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
