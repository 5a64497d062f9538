import { useEffect, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { attachedName, kindLabel, reference, sendError, stateLabel } from "./model";

export const k_feedback_changed = "vesk-feedback-changed";

const str = (value: unknown) => (typeof value === "string" ? value : "");
const list = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.filter((entry): entry is Record<string, unknown> => typeof entry === "object" && entry !== null) : [];

const localDate = (iso: string) => {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? iso : date.toLocaleDateString();
};
const localDateTime = (iso: string) => {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? iso : date.toLocaleString();
};

type Loaded<T> = { state: "loading" } | { state: "failed"; error: string } | { state: "ready"; value: T };

/** The user's earlier reports, read through the core's service proxy whenever the list shows. */
export function ReportsList() {
  const core = useCore();
  const [open, setOpen] = useState<string | null>(null);
  const [reports, setReports] = useState<Loaded<Record<string, unknown>[]>>({ state: "loading" });

  useEffect(() => {
    if (open !== null) return;
    let live = true;
    setReports({ state: "loading" });
    core.invoke("meetingsApi", { method: "GET", path: "/feedback", body: null }).then(
      (answer) => live && setReports({ state: "ready", value: list((answer as { items?: unknown } | null)?.items) }),
      (error) => live && setReports({ state: "failed", error: sendError(error) }),
    );
    return () => {
      live = false;
    };
  }, [core, open]);

  if (open !== null) return <ReportView id={open} onBack={() => setOpen(null)} />;
  if (reports.state === "loading") return <p class="vesk-fb-hint">Loading…</p>;
  if (reports.state === "failed") return <p class="vesk-fb-error" role="alert">{reports.error}</p>;
  if (reports.value.length === 0) return <p class="vesk-fb-hint">No reports yet. What you send shows up here with our replies.</p>;
  return (
    <ul class="vesk-fb-reports" aria-label="Your reports">
      {reports.value.map((report) => {
        const id = str(report.id);
        const unread = report.unread === true;
        return (
          <li key={id}>
            <button type="button" class="vesk-fb-report" onClick={() => setOpen(id)}>
              <span class={unread ? "vesk-fb-report-title vesk-fb-unread" : "vesk-fb-report-title"}>{str(report.title)}</span>
              {unread && <span class="vesk-fb-new">New reply</span>}
              <span class="vesk-fb-meta">
                {kindLabel(str(report.kind))} · {stateLabel(str(report.state))} · {localDate(str(report.created_at))} · {reference(id)}
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function ReportView({ id, onBack }: { id: string; onBack: () => void }) {
  const core = useCore();
  const [report, setReport] = useState<Record<string, unknown> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reply, setReply] = useState("");
  const [round, setRound] = useState(0);

  useEffect(() => {
    let live = true;
    core.invoke("meetingsApi", { method: "GET", path: `/feedback/${encodeURIComponent(id)}`, body: null }).then(
      (answer) => {
        // Reading a report marks its replies read, so the header's count changes.
        window.dispatchEvent(new Event(k_feedback_changed));
        if (live) setReport(typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {});
      },
      (failure) => live && setError(sendError(failure)),
    );
    return () => {
      live = false;
    };
  }, [core, id, round]);

  const send = async () => {
    setError(null);
    try {
      await core.invoke("meetingsApi", {
        method: "POST",
        path: `/feedback/${encodeURIComponent(id)}/comments`,
        body: { body: reply.trim() },
      });
      setReply("");
      setRound((n) => n + 1);
    } catch (failure) {
      setError(sendError(failure));
    }
  };

  const attachments = list(report?.attachments);
  const outcome = str(report?.outcome);
  return (
    <div class="vesk-fb-report-view">
      <button type="button" class="vesk-btn vesk-btn-link" onClick={onBack}>
        ← Your reports
      </button>
      {report !== null && (
        <>
          <h3 class="vesk-fb-report-heading">{str(report.title)}</h3>
          <p class="vesk-fb-meta">
            {kindLabel(str(report.kind))} · {stateLabel(str(report.state))} · {localDateTime(str(report.created_at))} ·{" "}
            <span title={id}>{reference(id)}</span>
          </p>
          <p class="vesk-fb-report-body">{str(report.body)}</p>
          {attachments.length > 0 && (
            <p class="vesk-fb-hint">
              Attached: {attachments.map((entry) => attachedName(str(entry.filename), str(entry.content_type))).join(", ")}
            </p>
          )}
          {outcome !== "" && (
            <p class="vesk-fb-outcome">
              <strong>Outcome:</strong> {outcome}
            </p>
          )}
          <ul class="vesk-fb-replies" aria-label="Replies">
            {list(report.comments).map((comment) => {
              const staff = comment.author_kind === "staff";
              return (
                <li key={str(comment.id)} class={staff ? "vesk-fb-reply vesk-fb-staff" : "vesk-fb-reply"}>
                  <span class="vesk-fb-meta">
                    {staff ? str(comment.author_label) : "You"} · {localDateTime(str(comment.created_at))}
                  </span>
                  <p>{str(comment.body)}</p>
                </li>
              );
            })}
          </ul>
          <textarea
            class="vesk-fb-text"
            aria-label="Your reply"
            rows={3}
            value={reply}
            onInput={(event) => setReply(event.currentTarget.value)}
          />
          <div class="vesk-fb-footer">
            <button type="button" class="vesk-btn vesk-fb-primary" disabled={reply.trim() === ""} onClick={() => void send()}>
              Reply
            </button>
          </div>
        </>
      )}
      {error !== null && (
        <p class="vesk-fb-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
