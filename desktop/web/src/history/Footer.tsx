import { useLayoutEffect, useRef } from "preact/hooks";
import { classifyDictationError } from "../main/dictationErrors";
import { dictationsWord } from "./rows";

export const k_clear_title = "Delete all dictations?";

export function KeyCap({ label }: { label: string }) {
  return <kbd class="vesk-kbd font-mono">{label}</kbd>;
}

/** The alert dialog before "clear_history"; Cancel has the focus and Escape cancels. */
export function ClearConfirmation({ count, onConfirm, onCancel }: { count: number; onConfirm: () => void; onCancel: () => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => cancel.current?.focus(), []);
  return (
    <div
      class="vesk-clear-confirm"
      role="alertdialog"
      aria-label={k_clear_title}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          onCancel();
        }
      }}
    >
      <span>{`Delete all ${count} ${dictationsWord(count)}?`}</span>
      <button type="button" class="vesk-btn vesk-btn-danger" onClick={onConfirm}>
        Delete all
      </button>
      <button type="button" class="vesk-btn" ref={cancel} onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

export interface FooterProps {
  hotkey: string;
  toggleMode: boolean;
  toast: string | null;
  confirmCount: number | null;
  warningText: string;
  errorText: string;
  offersClear: boolean;
  clearDisabled: boolean;
  onUndo: () => void;
  onAskClear: () => void;
  onConfirmClear: () => void;
  onCancelClear: () => void;
  onSeePlans: () => void;
}

export function Footer(props: FooterProps) {
  return (
    <footer class="vesk-footer">
      <span class="vesk-footer-hint">
        {props.toggleMode ? "Tap" : "Hold"} <KeyCap label={props.hotkey} /> to dictate
      </span>
      <span class="vesk-footer-right">{footerRight(props)}</span>
    </footer>
  );
}

function footerRight(props: FooterProps) {
  if (props.toast !== null) {
    return (
      <span class="vesk-toast" role="status">
        <span>{props.toast}</span>
        <button type="button" class="vesk-btn vesk-btn-link" onClick={props.onUndo}>
          Undo
        </button>
      </span>
    );
  }
  if (props.confirmCount !== null) {
    return <ClearConfirmation count={props.confirmCount} onConfirm={props.onConfirmClear} onCancel={props.onCancelClear} />;
  }
  const kind = props.errorText === "" ? null : classifyDictationError(props.errorText);
  return (
    <>
      {props.warningText !== "" && kind === null && <span class="vesk-footer-warning">{props.warningText}</span>}
      {kind !== null && <span class="vesk-footer-error">{props.errorText}</span>}
      {kind === "quota" && (
        <button type="button" class="vesk-btn vesk-btn-link" onClick={props.onSeePlans}>
          See plans
        </button>
      )}
      {props.offersClear && (
        <button type="button" class="vesk-btn vesk-btn-link" disabled={props.clearDisabled} onClick={props.onAskClear}>
          Clear history…
        </button>
      )}
    </>
  );
}
