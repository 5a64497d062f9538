import { useEffect, useRef, useState } from "preact/hooks";
import { pageCore as core } from "../core/page";
import { k_copied, k_copied_ms, k_copy, k_empty_preview, parsePreview, type PreviewTexts } from "../panels/preview";

// Lets Escape reach the page at once instead of the element that held the focus when the window appeared.
const k_focus_body_ms = 30;

function close(): void {
  core.invoke("closeTranslatePreview").catch(() => {});
}

export function TranslatePreview() {
  const [texts, setTexts] = useState<PreviewTexts>(k_empty_preview);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    core.invoke("getTranslatePreview").then(
      (answer) => {
        if (mounted.current && answer != null) setTexts(parsePreview(answer));
      },
      () => {},
    );
    // Window and document both listen in the capture phase; one key press closes once.
    const handled = new WeakSet<Event>();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      if (handled.has(event)) return;
      handled.add(event);
      close();
    };
    window.addEventListener("keydown", onKey, { capture: true });
    document.addEventListener("keydown", onKey, { capture: true });
    const focusTimer = setTimeout(() => {
      (document.activeElement as HTMLElement | null)?.blur?.();
      document.body.focus();
    }, k_focus_body_ms);
    return () => {
      mounted.current = false;
      window.removeEventListener("keydown", onKey, { capture: true });
      document.removeEventListener("keydown", onKey, { capture: true });
      clearTimeout(focusTimer);
      clearTimeout(copiedTimer.current);
    };
  }, []);

  const copy = () => {
    // Also catches a web view without a clipboard (writeText missing).
    Promise.resolve(texts.translation).then((text) => navigator.clipboard.writeText(text)).then(
      () => {
        if (!mounted.current) return;
        setCopied(true);
        clearTimeout(copiedTimer.current);
        copiedTimer.current = setTimeout(() => setCopied(false), k_copied_ms);
      },
      () => {},
    );
  };

  return (
    <div class="vesk-translate-preview" data-theme="day">
      <button type="button" class="vesk-preview-close" aria-label="Close" title="Close (Esc)" onClick={close}>
        ×
      </button>
      <div class="vesk-panel-header">Translation</div>
      <div class="vesk-preview-source">{texts.source}</div>
      {texts.translation === "" ? (
        <div class="vesk-preview-translation vesk-preview-translation--empty">No translation returned.</div>
      ) : (
        <div class="vesk-preview-translation">{texts.translation}</div>
      )}
      <div class="vesk-preview-footer">
        <span class="vesk-preview-hint">esc to close</span>
        <button type="button" class="vesk-preview-copy" disabled={texts.translation === ""} onClick={copy}>
          {copied ? k_copied : k_copy}
        </button>
      </div>
    </div>
  );
}
