import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { browserScheduler, type Scheduler } from "../main/scheduler";
import { requestNotes as askForNotes, updateLocalMeeting } from "./data";
import { dueText, logStepFailure, recordingHere, sourceLine, withVoices } from "./detail";
import { meetingMarkdown } from "./markdown";
import { MeetingPeople } from "./MeetingPeople";
import {
  chipColour,
  formatClock,
  meetingPeople,
  speakerKey,
  speakerName,
  speakerReference,
  wallClockOf,
  withSpeakerNames,
  type ActionItem,
  type MeetingView,
  type NoteItem,
  type StoredMeeting,
} from "./model";
import { SpeakerChip } from "./SpeakerChip";
import { useMeetingVoices } from "./useMeetingVoices";

export interface MeetingDetailProps {
  meeting: MeetingView;
  onChange: (meeting: MeetingView) => void;
  onDelete: () => void;
  onBack: () => void;
  scheduler?: Scheduler;
}

type Tab = "notes" | "transcript" | "own";

const k_copied_ms = 2_000;

function shortDay(ms: number): string {
  return new Date(ms).toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short" });
}

function dayAndMonth(ms: number): string {
  return new Date(ms).toLocaleDateString(undefined, { day: "numeric", month: "short" });
}

const k_consent_words = { note: "note", said: "said", self: "noted" } as const;

/** The line under the title: when, where from, who, in which languages and with which consent. */
function meetingLine(meeting: MeetingView): string {
  const end = meeting.ended_at ?? meeting.started_at + meeting.duration_ms;
  const parts = [shortDay(meeting.started_at), `${formatClock(meeting.started_at)}–${formatClock(end)}`];
  if (meeting.source_app !== null && meeting.source_app !== "") parts.push(meeting.source_app);
  parts.push(meetingPeople(meeting).map((key) => speakerName(meeting, key)).join(", "));
  if (meeting.languages.length > 0) parts.push(meeting.languages.map((code) => code.toUpperCase()).join(" "));
  let line = parts.join(" · ");
  const consent = meeting.consent;
  if (consent !== null) line += ` · consent ${k_consent_words[consent.kind]} ${formatClock(consent.at)}`;
  return line;
}

function withoutNotesText(meeting: MeetingView, here: boolean): string {
  if (meeting.status === "failed") return "Vesk couldn't write notes for this meeting. The transcript is in the next tab.";
  if (meeting.transcript.length > 0) {
    return "No notes for this meeting. Vesk writes notes for meetings of 2 minutes or more; the transcript is in the next tab.";
  }
  if (here) return "The recording is safe on this computer. Notes and the transcript appear here once Vesk's server has written them.";
  return "Notes and the transcript appear here once Vesk's server has written them.";
}

/** One finished meeting: its notes with their sources, the transcript, the user's notes and the people in it. */
export function MeetingDetail({ meeting: open, onChange, onDelete, onBack, scheduler = browserScheduler }: MeetingDetailProps) {
  const core = useCore();
  const [tab, setTab] = useState<Tab>("notes");
  const [highlighted, setHighlighted] = useState<string | null>(null);
  const [scrollRequest, setScrollRequest] = useState(0);
  const [titleEdit, setTitleEdit] = useState<string | null>(null);
  const [withTranscript, setWithTranscript] = useState(false);
  const [copied, setCopied] = useState(false);
  const [requesting, setRequesting] = useState(false);
  const [requestFailed, setRequestFailed] = useState(false);
  const copiedTimer = useRef<number | undefined>(undefined);
  const titleField = useRef<HTMLInputElement>(null);
  // The field's blur also fires when Enter or Escape has already closed the
  // edit; the ref holds the edit as it stands now, not as this drawing saw it.
  const titleDraft = useRef<string | null>(null);

  const change = (next: MeetingView, patch: StoredMeeting) => {
    onChange(next);
    updateLocalMeeting(core, next.id, patch).catch((error: unknown) => logStepFailure("update", error));
  };
  const naming = useMeetingVoices(open, change, scheduler);

  const id = open.id;
  const meeting = withVoices(open, naming.voices);
  const here = recordingHere(open, scheduler.now());
  const lines = meeting.transcript;
  const hasSpoken = lines.some((line) => line.kind !== "gap");

  useEffect(() => {
    setHighlighted(null);
    setTab("notes");
    editTitle(null);
  }, [id]);

  useEffect(() => () => scheduler.cancel(copiedTimer.current), []);

  // The field takes the focus when it opens, not on every later drawing.
  const editingTitle = titleEdit !== null;
  useLayoutEffect(() => titleField.current?.focus(), [editingTitle]);

  useEffect(() => {
    if (tab !== "transcript" || highlighted === null) return;
    document.getElementById(`line-${highlighted}`)?.scrollIntoView({ block: "center" });
  }, [tab, highlighted, scrollRequest]);

  const editTitle = (text: string | null) => {
    titleDraft.current = text;
    setTitleEdit(text);
  };
  const commitTitle = () => {
    const draft = titleDraft.current;
    if (draft === null) return;
    editTitle(null);
    const title = draft.trim();
    if (title !== "" && title !== open.title) change({ ...open, title }, { title });
  };

  const requestNotes = () => {
    setRequesting(true);
    setRequestFailed(false);
    askForNotes(core, id).then(
      () => {
        setRequesting(false);
        onChange({ ...open, status: "transcribed" });
      },
      (error: unknown) => {
        logStepFailure("request notes", error);
        setRequesting(false);
        setRequestFailed(true);
      },
    );
  };

  const copy = () => {
    const text = meetingMarkdown(meeting, withTranscript);
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(
        () => {
          setCopied(true);
          scheduler.cancel(copiedTimer.current);
          copiedTimer.current = scheduler.after(k_copied_ms, () => setCopied(false));
        },
        (error: unknown) => logStepFailure("copy", error),
      );
  };

  const showSource = (t: number) => {
    setHighlighted(sourceLine(lines, t));
    setTab("transcript");
    setScrollRequest((count) => count + 1);
  };

  const toWall = wallClockOf(meeting);
  const at = (t: number) => formatClock(toWall(t));
  const said = (text: string) => withSpeakerNames(meeting, text);

  const sourceLink = (item: NoteItem) => {
    const time = at(item.t_ms);
    const quote = typeof item.quote === "string" && item.quote !== "" ? `“${item.quote}”` : undefined;
    return (
      <button type="button" class="mt-src" title={quote} aria-label={`Source at ${time}, show in transcript`} onClick={() => showSource(item.t_ms)}>
        {`↗ ${time}`}
      </button>
    );
  };

  const ownerChip = (owner: string | null | undefined) => {
    const written = (owner ?? "").trim();
    if (written === "") return <span class="mt-meta">unassigned</span>;
    const key = speakerReference(written);
    if (key === null) return <SpeakerChip name={written} colour="them" />;
    return <SpeakerChip name={speakerName(meeting, key)} colour={chipColour(meeting, key)} />;
  };

  const notes = meeting.notes;

  const listSection = (name: string, items: readonly NoteItem[], variant: string) =>
    items.length > 0 && (
      <section key={name}>
        <h3 class="mt-eyebrow">{name}</h3>
        <ul class={`mt-list${variant}`}>
          {items.map((item, index) => (
            <li key={index}>
              {said(item.text)}
              {sourceLink(item)}
            </li>
          ))}
        </ul>
      </section>
    );

  const actionSection = (items: readonly ActionItem[]) =>
    items.length > 0 && (
      <section key="Action items">
        <h3 class="mt-eyebrow">Action items</h3>
        <ul class="mt-list actions">
          {items.map((item, index) => {
            const due = dueText(item);
            return (
              <li key={index} class="mt-action">
                <span>
                  {said(item.text)}
                  {sourceLink(item)}
                </span>
                <span class="mt-action-meta">
                  {ownerChip(item.owner)}
                  {due !== null && (
                    <span class="mt-meta" title={item.due_phrase}>
                      {due}
                    </span>
                  )}
                </span>
              </li>
            );
          })}
        </ul>
      </section>
    );

  const notesTab = (
    <div class="mt-detail-notes">
      {notes !== null ? (
        <>
          {listSection("Summary", notes.summary, "")}
          {listSection("Decisions", notes.decisions, " decisions")}
          {actionSection(notes.action_items)}
          {listSection("Open questions", notes.open_questions, "")}
        </>
      ) : (
        <p class="mt-serif">{withoutNotesText(meeting, here)}</p>
      )}
      {notes === null && (meeting.status === "ready" || meeting.status === "failed") && hasSpoken && (
        <div class="mt-detail-retry">
          <button type="button" class="mt-btn ghost" disabled={requesting} onClick={requestNotes}>
            {meeting.status === "failed" ? "Try again" : "Write notes anyway"}
          </button>
          {requestFailed && <p role="alert">That didn't work. Check your connection and try again.</p>}
        </div>
      )}
    </div>
  );

  const transcriptTab = (
    <div class="mt-detail-transcript">
      {!here && lines.length > 0 && <p class="mt-meta">The recording is not on this computer, so sources show text only.</p>}
      {lines.length === 0 && <p class="mt-meta">No transcript yet.</p>}
      {lines.map((line) => {
        const key = speakerKey(line);
        const name = speakerName(meeting, key);
        const current = line.id === highlighted;
        const marker = line.kind === "gap";
        return (
          <div
            key={line.id}
            id={`line-${line.id}`}
            class={`mt-line${marker ? " marker" : ""}${current ? " hl" : ""}`}
            aria-current={current ? "true" : undefined}
          >
            <span class="mt-line-who">{!marker && <SpeakerChip name={name} colour={chipColour(meeting, key)} />}</span>
            {marker ? (
              <span>{`${at(line.start_ms)} · ${name}: this part could not be transcribed`}</span>
            ) : (
              <span>
                <span class="mt-line-time">
                  {at(line.start_ms)}
                  {line.language !== undefined && line.language !== "" && ` · ${line.language.toUpperCase()}`}
                </span>
                <span class="mt-said mt-line-text">{line.text}</span>
              </span>
            )}
          </div>
        );
      })}
    </div>
  );

  const ownTab = (
    <div class="mt-detail-own">
      {open.own_notes.length === 0 ? (
        <p class="mt-meta">You didn't write notes in this meeting.</p>
      ) : (
        open.own_notes.map((note, index) => (
          <div key={index} class="mt-line">
            <span class="mt-line-time">{at(note.at_ms)}</span>
            <span class="mt-said">{note.text}</span>
          </div>
        ))
      )}
    </div>
  );

  const tabs: ReadonlyArray<[Tab, string]> = [
    ["notes", "Notes"],
    ["transcript", "Transcript"],
    ["own", `Your notes · ${open.own_notes.length}`],
  ];

  return (
    <div class="mt mt-notes mt-detail">
      <div class="mt-notes-head">
        <div class="mt-detail-top">
          <button type="button" class="mt-btn link" onClick={onBack}>
            ← Meetings
          </button>
        </div>
        <div class="mt-detail-title-row">
          {titleEdit === null ? (
            <h2
              class="mt-title"
              title="Click to rename"
              tabIndex={0}
              onClick={() => editTitle(open.title)}
              onKeyDown={(event) => {
                if (event.key === "Enter") editTitle(open.title);
              }}
            >
              {meeting.title}
            </h2>
          ) : (
            <input
              class="mt-title mt-title-field"
              aria-label="Meeting title"
              value={titleEdit}
              ref={titleField}
              onInput={(event) => editTitle(event.currentTarget.value)}
              onBlur={commitTitle}
              onKeyDown={(event) => {
                if (event.key === "Enter") commitTitle();
                else if (event.key === "Escape") editTitle(null);
              }}
            />
          )}
          <span class="mt-detail-actions">
            <label class="mt-meta mt-detail-check" title="The transcript has everything everyone said. Share it only with people who were there.">
              <input type="checkbox" checked={withTranscript} onChange={(event) => setWithTranscript(event.currentTarget.checked)} />
              {" with transcript"}
            </label>
            <button type="button" class="mt-btn ghost" onClick={copy}>
              {copied ? "Copied" : "Copy as Markdown"}
            </button>
            <button type="button" class="mt-btn link" onClick={onDelete}>
              Delete…
            </button>
          </span>
        </div>
        <p class="mt-meta mt-detail-line">{meetingLine(meeting)}</p>
        <div class="mt-tabs" role="tablist" aria-label="Meeting">
          {tabs.map(([name, label]) => (
            <button key={name} type="button" role="tab" class="mt-tab" aria-selected={tab === name} onClick={() => setTab(name)}>
              {label}
            </button>
          ))}
        </div>
      </div>
      <div class="mt-notes-body">
        <div class="mt-detail-main" role="tabpanel">
          {tab === "notes" ? notesTab : tab === "transcript" ? transcriptTab : ownTab}
        </div>
        <aside class="mt-detail-side">
          <section class="mt-card" aria-label="About these notes">
            <h3 class="mt-eyebrow">About these notes</h3>
            {notes !== null && <p class="mt-meta">Written by Vesk from the transcript on our EU servers. Check before you share.</p>}
            <p class="mt-meta">
              {here && open.audio_until !== null
                ? `Recording on this computer until ${dayAndMonth(open.audio_until)}`
                : "The recording is not on this computer"}
            </p>
          </section>
          <MeetingPeople key={id} open={open} meeting={meeting} naming={naming} />
        </aside>
      </div>
    </div>
  );
}
