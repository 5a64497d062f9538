import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { useCoreEvents } from "../main/hooks/core";
import { registerExitConfirmer, type ExitKind } from "./exit";

interface Question {
  kind: ExitKind;
  answer: (ok: boolean) => void;
}

/** Asks before quitting or restarting ends a recording meeting; mounted once in the main window. */
export function ExitConfirm() {
  const core = useCore();
  const [question, setQuestion] = useState<Question | null>(null);
  const pending = useRef<Question | null>(null);
  const keep = useRef<HTMLButtonElement>(null);

  const settle = (ok: boolean) => {
    const current = pending.current;
    if (current === null) return;
    pending.current = null;
    setQuestion(null);
    current.answer(ok);
  };

  const ask = (kind: ExitKind) =>
    new Promise<boolean>((answer) => {
      // A newer question replaces one still open; the older one is kept from going ahead.
      settle(false);
      pending.current = { kind, answer };
      setQuestion(pending.current);
    });

  useEffect(() => {
    const unregister = registerExitConfirmer(ask);
    return () => {
      unregister();
      settle(false);
    };
  }, []);

  useCoreEvents(
    {
      quitRequested: () => {
        void ask("quit").then((ok) => {
          if (ok) core.invoke("quitApp").catch(() => {});
        });
      },
    },
    [],
  );

  useEffect(() => {
    if (question === null) return;
    keep.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        settle(false);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [question]);

  if (question === null) return null;
  const quit = question.kind === "quit";
  return (
    <div class="mt-confirm vesk-exit-backdrop">
      <div
        class="vesk-exit-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="vesk-exit-title"
        aria-describedby="vesk-exit-body"
      >
        <h2 id="vesk-exit-title" class="vesk-exit-title">
          A meeting is recording. End it and {quit ? "quit" : "restart to update"}?
        </h2>
        <p id="vesk-exit-body" class="vesk-exit-body">
          Vesk ends the meeting first and keeps everything recorded, so the notes still get written.
        </p>
        <div class="vesk-exit-actions">
          <button type="button" class="vesk-btn" ref={keep} onClick={() => settle(false)}>
            Keep recording
          </button>
          <button type="button" class="vesk-btn vesk-btn-danger" onClick={() => settle(true)}>
            {quit ? "End meeting and quit" : "End meeting and restart"}
          </button>
        </div>
      </div>
    </div>
  );
}
