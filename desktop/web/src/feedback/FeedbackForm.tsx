import { useEffect, useRef, useState } from "preact/hooks";
import type { FeedbackDiagnostics } from "../core/catalogue";
import { useCore } from "../core/context";
import { unlistenAll } from "../core/unlisten";
import { logError } from "../log";
import { AttachmentTile, PreviewDialog } from "./Attachments";
import { bytesOf, canCaptureDisplay, captureScreenshot, settle, startScreenRecording, type ScreenRecording } from "./capture";
import {
  appendTranscript,
  attachmentError,
  draftItems,
  formatDuration,
  formatSize,
  k_file_types,
  k_kinds,
  k_max_attachments,
  k_recording_limit_ms,
  k_show_size_above,
  sendError,
  sendSummary,
  totalBytes,
  type DraftItem,
  type Role,
} from "./model";
import { k_feedback_changed } from "./Reports";
import { startNativeRecording } from "./nativeRecording";
import { VoiceNoteRecorder } from "./VoiceNote";

export type Layout = "full" | "bar" | "hidden";
type View = "form" | "capturing" | "recording";

/** Who takes a screenshot or records the screen: the web view, the core ("native"), or nobody. */
type ShotMaker = "webview" | "native" | "none";

interface Capabilities {
  screenshot: ShotMaker;
  recording: ShotMaker;
}

export interface FeedbackFormProps {
  shown: boolean;
  onLayout: (layout: Layout) => void;
  onDirty: (dirty: boolean) => void;
  onSent: (id: string) => void;
}

const k_tick_ms = 250;
const k_heard_nothing = "We heard nothing from your microphone, so the recording has picture but no voice.";
const k_no_diagnostics = "Could not collect the diagnostics.";
const k_no_recording = "Screen recording isn't available on this system.";

function shotMaker(value: unknown): ShotMaker {
  if (value === "webview") return "webview";
  return typeof value === "string" && value !== "none" && value !== "unavailable" ? "native" : "none";
}

function capabilitiesOf(answer: unknown): Capabilities {
  if (answer === null) {
    const webview = canCaptureDisplay();
    return { screenshot: webview ? "webview" : "none", recording: webview ? "webview" : "none" };
  }
  const record = answer as { screenshot?: unknown; recording?: unknown };
  return { screenshot: shotMaker(record.screenshot), recording: shotMaker(record.recording) };
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

/** The form of a new report; mounted for one report and cleared with it. */
export function FeedbackForm({ shown, onLayout, onDirty, onSent }: FeedbackFormProps) {
  const core = useCore();
  const [kind, setKind] = useState("bug");
  const [body, setBody] = useState("");
  const [items, setItems] = useState<DraftItem[]>([]);
  // Unknown capabilities (a failed call) keep capture and recording off.
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const [diagTicked, setDiagTicked] = useState(false);
  const [diagnostics, setDiagnostics] = useState<FeedbackDiagnostics | null>(null);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const [view, setView] = useState<View>("form");
  const [withVoice, setWithVoice] = useState(true);
  const [elapsed, setElapsed] = useState(0);
  const [preview, setPreview] = useState<DraftItem | null>(null);
  const recording = useRef<ScreenRecording | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const alert = useRef<HTMLDivElement>(null);
  const mounted = useRef(true);

  const reload = async () => {
    try {
      const answer = await core.invoke("feedbackDraft");
      if (mounted.current) setItems(draftItems(answer));
    } catch (error) {
      logError(`[feedback] draft failed: ${String(error)}`);
    }
  };

  const add = async (blob: Blob, name: string, role: Role, duration: number | null) => {
    const bytes = await bytesOf(blob);
    await core.invokeBytes("feedbackDraftAdd", bytes, {
      "x-name": encodeURIComponent(name),
      "x-mime": blob.type,
      "x-role": role,
      "x-duration-ms": duration === null ? "" : String(Math.round(duration)),
    });
  };

  useEffect(() => {
    mounted.current = true;
    void core.invoke("feedbackDraftClear").catch(() => {}).then(reload);
    core.invoke("feedbackDrops", { enabled: true }).catch(() => {});
    core.invoke("feedbackCapabilities").then(
      (answer) => mounted.current && setCaps(capabilitiesOf(answer)),
      (error) => logError(`[feedback] capabilities failed: ${String(error)}`),
    );
    const stopListening = unlistenAll([
      core.listen("feedbackDraftChanged", (payload) => {
        void reload();
        setDragging(false);
        if (Array.isArray(payload) && payload.length > 0) setError(attachmentError(payload[0]));
      }),
      core.listen("dragEnter", () => setDragging(true)),
      core.listen("dragLeave", () => setDragging(false)),
      core.listen("dragDrop", () => setDragging(false)),
    ]);
    return () => {
      mounted.current = false;
      stopListening();
      core.invoke("feedbackDrops", { enabled: false }).catch(() => {});
      core.invoke("feedbackRecordCancel").catch(() => {});
      recording.current?.discard();
      core.invoke("feedbackDraftClear").catch(() => {});
    };
  }, [core]);

  useEffect(() => onDirty(body.trim() !== "" || items.length > 0), [body, items]);
  useEffect(() => {
    if (error !== null) alert.current?.scrollIntoView?.({ block: "nearest" });
  }, [error]);

  useEffect(() => {
    if (view !== "recording") return;
    const timer = setInterval(() => {
      const live = recording.current;
      if (live === null) return;
      live.sample();
      setElapsed(Date.now() - live.startedAt);
    }, k_tick_ms);
    return () => clearInterval(timer);
  }, [view]);

  const voice = items.find((item) => item.role === "voice");
  const attachments = items.filter((item) => item.role !== "voice");
  const full = items.length >= k_max_attachments;
  const hasRecording = attachments.some((item) => item.role === "recording");
  const inForm = view === "form";
  const tilesOff = sending || !inForm;
  const chosen = k_kinds.find((entry) => entry.key === kind) ?? k_kinds[0]!;
  const canSend = !sending && (body.trim() !== "" || voice !== undefined) && !(diagTicked && diagnostics === null) && inForm;

  // The core photographs the whole screen and adds the picture itself. Only
  // the dialog stands aside (the layout is "hidden" meanwhile): the main
  // window stays, since a report is often about Vesk's own window.
  const captureNatively = async () => {
    await settle();
    await core.invoke("feedbackCaptureScreen");
  };

  const capture = async () => {
    setError(null);
    setView("capturing");
    onLayout("hidden");
    try {
      if (caps?.screenshot === "native") {
        await captureNatively();
      } else {
        const picture = await captureScreenshot();
        if (picture !== null) {
          const count = attachments.filter((item) => item.role === "screenshot").length;
          await add(picture, `screenshot-${count + 1}.png`, "screenshot", null);
        }
      }
    } catch (error) {
      logError(`[feedback] capture failed: ${String(error)}`);
      setError(attachmentError(error));
    }
    setView("form");
    onLayout("full");
    await reload();
  };

  const record = async () => {
    setError(null);
    let live: ScreenRecording | null;
    try {
      live = caps?.recording === "native" ? await startNativeRecording(core, withVoice) : await startScreenRecording(withVoice);
    } catch (error) {
      logError(`[feedback] recording failed: ${String(error)}`);
      setError(attachmentError(error));
      return;
    }
    if (live === null) return;
    recording.current = live;
    setElapsed(0);
    setView("recording");
    onLayout("bar");
    try {
      const result = await live.done;
      if (result !== null) {
        if (result.blob !== null) await add(result.blob, "screen-recording.webm", "recording", result.duration_ms);
        if (result.voice && result.peak <= 2) setError(k_heard_nothing);
      }
    } catch (error) {
      setError(attachmentError(error));
    }
    recording.current = null;
    if (!mounted.current) return;
    setView("form");
    onLayout("full");
    await reload();
  };

  const addFiles = async (files: readonly File[]) => {
    for (const file of files) {
      try {
        await add(file, file.name, "file", null);
      } catch (error) {
        setError(attachmentError(error));
      }
    }
    await reload();
  };

  const remove = async (item: DraftItem) => {
    await core.invoke("feedbackDraftRemove", { id: item.id }).catch((error) => setError(attachmentError(error)));
    await reload();
  };

  const tickDiagnostics = async (on: boolean) => {
    setDiagTicked(on);
    if (!on || diagnostics !== null) return;
    try {
      const record = await core.invoke("feedbackDiagnostics");
      if (record === null) throw "no diagnostics";
      setDiagnostics(record);
    } catch (error) {
      logError(`[feedback] diagnostics failed: ${String(error)}`);
      setError(k_no_diagnostics);
      setDiagTicked(false);
    }
  };

  const send = async () => {
    setSending(true);
    setError(null);
    try {
      const answer = await core.invoke("feedbackSend", { kind, body: body.trim(), diagnostics: diagTicked ? diagnostics : null });
      window.dispatchEvent(new Event(k_feedback_changed));
      onDirty(false);
      onSent(text(answer?.id));
    } catch (error) {
      setError(sendError(error));
    }
    if (mounted.current) setSending(false);
  };

  if (view === "recording") {
    const live = recording.current;
    return (
      <div class="vesk-fb-recording" role="status" aria-label="Screen recording">
        <span class="vesk-fb-dot" aria-hidden="true" />
        <span class="vesk-fb-recording-text">
          <strong>Recording your screen{live?.voice === true ? " and voice" : ""}</strong>
          <span class="vesk-fb-timer">
            {formatDuration(elapsed)} / {formatDuration(k_recording_limit_ms)}
          </span>
          <span class="vesk-fb-hint">Show us what happens, then come back here and press Stop.</span>
        </span>
        <button type="button" class="vesk-btn vesk-btn-link" onClick={() => live?.discard()}>
          Discard
        </button>
        <button type="button" class="vesk-btn vesk-fb-primary" onClick={() => live?.stop()}>
          Stop
        </button>
      </div>
    );
  }

  const log = typeof diagnostics?.log === "string" && diagnostics.log !== "" ? diagnostics.log.split("\n") : [];
  return (
    <div class="vesk-fb-form" hidden={!shown}>
      <section class="vesk-fb-section">
        <h3 class="vesk-fb-step">1 · What is it?</h3>
        <div class="vesk-fb-kinds" role="radiogroup" aria-label="What is it?">
          {k_kinds.map((entry) => (
            <button
              key={entry.key}
              type="button"
              role="radio"
              class="vesk-fb-kind"
              aria-checked={kind === entry.key}
              onClick={() => setKind(entry.key)}
            >
              <span class="vesk-fb-radio" aria-hidden="true" />
              <span class="vesk-fb-kind-text">
                <strong>{entry.label}</strong>
                <span>{entry.description}</span>
              </span>
            </button>
          ))}
        </div>
      </section>

      <section class="vesk-fb-section">
        <h3 class="vesk-fb-step">2 · Tell us: say it or type it</h3>
        <VoiceNoteRecorder
          item={voice}
          sending={sending}
          onError={setError}
          onReload={reload}
          onTranscript={(words) => setBody((old) => appendTranscript(old, words))}
        />
        <textarea
          class="vesk-fb-text"
          aria-label="What happened, or what you would like"
          placeholder={chosen.placeholder}
          rows={4}
          value={body}
          onInput={(event) => setBody(event.currentTarget.value)}
        />
      </section>

      <section class="vesk-fb-section">
        <h3 class="vesk-fb-step">3 · Show us (optional)</h3>
        <div
          class={`vesk-fb-drop${dragging ? " vesk-fb-dragging" : ""}`}
          onDragOver={(event) => event.preventDefault()}
          onDrop={(event) => {
            event.preventDefault();
            setDragging(false);
            void addFiles([...(event.dataTransfer?.files ?? [])]);
          }}
        >
          <div class="vesk-fb-tiles" role="group" aria-label="Add to the report">
            <button
              type="button"
              class="vesk-fb-tile"
              disabled={tilesOff || caps === null || caps.screenshot === "none" || full}
              onClick={() => void capture()}
            >
              <strong>Capture screen</strong>
              <span>{caps?.screenshot === "native" ? "A picture of the whole screen" : "A picture of a window or area"}</span>
            </button>
            <button
              type="button"
              class="vesk-fb-tile"
              disabled={tilesOff || caps === null || caps.recording === "none" || (full && !hasRecording)}
              onClick={() => void record()}
            >
              <strong>{hasRecording ? "Record again" : "Record screen"}</strong>
              <span>{caps?.recording === "none" ? k_no_recording : `Up to ${k_recording_limit_ms / 1000} s, you stop it`}</span>
            </button>
            <button type="button" class="vesk-fb-tile" disabled={tilesOff || full} onClick={() => picker.current?.click()}>
              <strong>Add file</strong>
              <span>Images, videos, PDF, logs</span>
            </button>
          </div>
          <input
            ref={picker}
            type="file"
            hidden
            multiple
            accept={k_file_types}
            aria-label="Files to attach"
            onChange={(event) => {
              const input = event.currentTarget;
              const files = [...(input.files ?? [])];
              input.value = "";
              void addFiles(files);
            }}
          />
          <p class="vesk-fb-hint">
            {dragging ? "Drop to attach" : "…or drop files here."} Up to {k_max_attachments} attachments.
          </p>
          {caps !== null && caps.recording !== "none" && (
            <label class="vesk-fb-check">
              <input type="checkbox" checked={withVoice} onChange={(event) => setWithVoice(event.currentTarget.checked)} />
              Record my voice with the screen
            </label>
          )}
        </div>
        {attachments.length > 0 && (
          <ul class="vesk-fb-attachments" aria-label="Attachments">
            {attachments.map((item) => (
              <AttachmentTile key={item.id} item={item} onPreview={() => setPreview(item)} onRemove={() => void remove(item)} />
            ))}
          </ul>
        )}
        <label class="vesk-fb-check">
          <input type="checkbox" checked={diagTicked} onChange={(event) => void tickDiagnostics(event.currentTarget.checked)} />
          Attach diagnostics <span class="vesk-fb-mute">(Vesk's version, your system and recent log lines; helps with bugs)</span>
        </label>
      </section>

      <details class="vesk-fb-disclosure" open={diagTicked}>
        <summary>{sendSummary(chosen, body, items, diagTicked)}</summary>
        {diagnostics !== null && (
          <>
            <p class="vesk-fb-mono">
              Vesk {text(diagnostics.app_version)} · {text(diagnostics.os)} ({text(diagnostics.arch)})
              {text(diagnostics.session_type) !== "" && ` · ${text(diagnostics.session_type)}`}
              {text(diagnostics.meeting_id) !== "" && ` · meeting ${text(diagnostics.meeting_id)}`}
              {text(diagnostics.dictation_id) !== "" && ` · last dictation ${text(diagnostics.dictation_id)}`}
            </p>
            <details class="vesk-fb-log">
              <summary>{log.length} log lines</summary>
              <pre>{log.length > 0 ? log.join("\n") : "(the log is empty)"}</pre>
            </details>
          </>
        )}
        <p class="vesk-fb-hint">
          Your text, the kind and what you added above: your voice note, screenshots, screen recording and files. Diagnostics only if
          ticked: the app version, your system, the session type, the current meeting and last dictation id, and the last 200 lines of
          Vesk's log with tokens, keys, email addresses and your user name removed. It is stored with your account on our servers in
          Germany; our issue tracker only gets a reference number. Deleting your account deletes it.
        </p>
      </details>

      {error !== null && (
        <div ref={alert} class="vesk-fb-error" role="alert">
          {error}
        </div>
      )}

      <footer class="vesk-fb-footer">
        {body.trim() === "" && voice === undefined && <span class="vesk-fb-hint">Say it or type it to send.</span>}
        <button type="button" class="vesk-btn vesk-fb-primary" disabled={!canSend} onClick={() => void send()}>
          {sending ? (totalBytes(items) > k_show_size_above ? `Sending ${formatSize(totalBytes(items))}…` : "Sending…") : "Send report"}
        </button>
      </footer>
      {preview !== null && <PreviewDialog item={preview} onClose={() => setPreview(null)} />}
    </div>
  );
}
