import { useEffect, useRef, useState } from "preact/hooks";
import { useCoreEvents } from "../main/hooks/core";
import { FeedbackForm, type Layout } from "./FeedbackForm";
import { reference } from "./model";
import { ReportsList } from "./Reports";

/** The page-local request of the header button to open the dialog. */
export const k_open_feedback = "vesk-feedback-open";

type Tab = "closed" | "send" | "reports" | "sent";

/** The feedback dialog of the main window: a new report, its thanks, and the earlier reports. */
export function FeedbackDialog() {
  const [tab, setTab] = useState<Tab>("closed");
  const [layout, setLayout] = useState<Layout>("full");
  const [form, setForm] = useState(0);
  const [sentId, setSentId] = useState("");
  const [confirming, setConfirming] = useState(false);
  const dirty = useRef(false);
  const keep = useRef<HTMLButtonElement>(null);

  // An open dialog keeps its tab.
  const open = () => setTab((current) => (current === "closed" ? "send" : current));

  const close = () => {
    setConfirming(false);
    setTab("closed");
    setLayout("full");
    setForm((n) => n + 1);
    dirty.current = false;
  };

  const requestClose = () => {
    if (tab !== "sent" && dirty.current) setConfirming(true);
    else close();
  };

  useCoreEvents({ navigate: (payload) => payload === "feedback" && open() }, []);

  useEffect(() => {
    window.addEventListener(k_open_feedback, open);
    return () => window.removeEventListener(k_open_feedback, open);
  }, []);

  // Listening from mount on, with this render's state, so a key pressed right after opening is not missed.
  const onEscape = useRef<(event: KeyboardEvent) => void>(() => {});
  onEscape.current = (event) => {
    if (tab === "closed" || event.key !== "Escape" || event.defaultPrevented) return;
    event.preventDefault();
    if (confirming) setConfirming(false);
    else if (layout !== "bar") requestClose();
  };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => onEscape.current(event);
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    if (confirming) keep.current?.focus();
  }, [confirming]);

  if (tab === "closed") return null;
  const bar = layout === "bar";
  const showsForm = tab === "send" || tab === "reports";
  return (
    <div class={`vesk-fb-host vesk-fb-${layout}`}>
      <div
        class="vesk-fb-card"
        role="dialog"
        aria-modal={bar ? undefined : "true"}
        aria-labelledby="vesk-fb-title"
      >
        {bar ? (
          <h2 id="vesk-fb-title" class="vesk-fb-sr">
            Send feedback
          </h2>
        ) : (
          <div class="vesk-fb-head">
            <h2 id="vesk-fb-title" class="vesk-fb-title">
              Send feedback
            </h2>
            <button type="button" class="vesk-fb-close" aria-label="Close" onClick={requestClose}>
              ×
            </button>
            <div class="vesk-fb-tabs" role="tablist">
              <button
                type="button"
                role="tab"
                class="vesk-tab"
                aria-selected={tab !== "reports"}
                onClick={() => setTab("send")}
              >
                New report
              </button>
              <button type="button" role="tab" class="vesk-tab" aria-selected={tab === "reports"} onClick={() => setTab("reports")}>
                Your reports
              </button>
            </div>
          </div>
        )}
        {showsForm && (
          <FeedbackForm
            key={form}
            shown={tab === "send"}
            onLayout={setLayout}
            onDirty={(value) => (dirty.current = value)}
            onSent={(id) => {
              dirty.current = false;
              setSentId(id);
              setForm((n) => n + 1);
              setTab("sent");
            }}
          />
        )}
        {tab === "reports" && <ReportsList />}
        {tab === "sent" && (
          <div class="vesk-fb-sent">
            <p>
              Thanks, it's with us. We read every report and answer here.
              {sentId !== "" && (
                <>
                  {" "}
                  Your reference: <strong>{reference(sentId)}</strong>
                </>
              )}
            </p>
            <div class="vesk-fb-footer">
              <button type="button" class="vesk-btn" onClick={() => setTab("reports")}>
                Your reports
              </button>
              <button type="button" class="vesk-btn vesk-fb-primary" onClick={close}>
                Done
              </button>
            </div>
          </div>
        )}
      </div>
      {confirming && (
        <div class="vesk-fb-confirm-backdrop">
          <div
            class="vesk-exit-dialog"
            role="alertdialog"
            aria-modal="true"
            aria-labelledby="vesk-fb-confirm-title"
            aria-describedby="vesk-fb-confirm-body"
          >
            <h2 id="vesk-fb-confirm-title" class="vesk-exit-title">
              Discard this report?
            </h2>
            <p id="vesk-fb-confirm-body" class="vesk-exit-body">
              Your text and attachments will be gone.
            </p>
            <div class="vesk-exit-actions">
              <button type="button" class="vesk-btn" ref={keep} onClick={() => setConfirming(false)}>
                Keep editing
              </button>
              <button type="button" class="vesk-btn vesk-btn-danger" onClick={close}>
                Discard
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
