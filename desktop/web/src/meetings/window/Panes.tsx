import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { chipColour, speakerKey, speakerName, wallClockText, type MeetingView, type TranscriptLine } from "../model";
import { SpeakerChip } from "../SpeakerChip";
import type { MeetingWindowModel } from "./live";
import { emptyTranscriptText, transcriptStatus } from "./texts";

// Within this distance of the bottom the transcript keeps following new lines.
const k_follow_px = 40;

function NotesPane({ model, meeting }: { model: MeetingWindowModel; meeting: MeetingView }) {
  const [text, setText] = useState("");
  const notes = model.ownNotes;
  return (
    <section class="mt-pane" aria-label="Your notes">
      <div class="mt-pane-head">
        <h2 class="mt-pane-name">Your notes</h2>
        <span class="mt-meta">only you write here</span>
      </div>
      <div class="mt-pad">
        {notes.length === 0 ? (
          <p class="mt-meta">Type a note and press Return. Vesk stamps the time and never rewrites it.</p>
        ) : (
          notes.map((note, k) => (
            <div class="mt-line" key={k}>
              <span class="mt-line-time">{wallClockText(meeting, note.at_ms)}</span>
              <span class="mt-line-text">{note.text}</span>
            </div>
          ))
        )}
      </div>
      <input
        class="mt-note-input"
        type="text"
        placeholder="Add a note…"
        aria-label="Add a note"
        value={text}
        onInput={(event) => setText(event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key !== "Enter" || event.isComposing) return;
          event.preventDefault();
          model.addNote(text);
          setText("");
        }}
      />
    </section>
  );
}

function LiveLine({ line, meeting }: { line: TranscriptLine; meeting: MeetingView }) {
  const time = wallClockText(meeting, line.start_ms);
  if (line.kind === "gap") {
    return (
      <div class="mt-line marker">
        <span class="mt-line-time">{time}</span>
        <span>· this part could not be transcribed</span>
      </div>
    );
  }
  const key = speakerKey(line);
  const language = line.language ? ` · ${line.language.toUpperCase()}` : "";
  return (
    <div class="mt-line">
      <span>
        <SpeakerChip name={speakerName(meeting, key)} colour={chipColour(meeting, key)} />
      </span>
      <span class="mt-line-text">
        <span class="mt-line-time">
          {time}
          {language}
        </span>{" "}
        {line.text}
      </span>
    </div>
  );
}

function TranscriptPane({ model, meeting }: { model: MeetingWindowModel; meeting: MeetingView }) {
  const { lines, behind, availability } = model.transcript;
  const pad = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  useLayoutEffect(() => {
    const element = pad.current;
    if (element !== null && following.current) element.scrollTop = element.scrollHeight;
  }, [lines]);
  return (
    <section class="mt-pane" aria-label="Transcript">
      <div class="mt-pane-head">
        <h2 class="mt-pane-name">Transcript</h2>
        <span class="mt-meta">{transcriptStatus(availability, behind, model.inPerson)}</span>
      </div>
      <div
        class="mt-pad"
        ref={pad}
        aria-live="polite"
        onScroll={(event) => {
          const element = event.currentTarget;
          following.current = element.scrollHeight - element.scrollTop - element.clientHeight < k_follow_px;
        }}
      >
        {lines.length === 0 ? (
          <p class="mt-meta">{emptyTranscriptText(availability)}</p>
        ) : (
          lines.map((line) => <LiveLine key={line.id} line={line} meeting={meeting} />)
        )}
      </div>
    </section>
  );
}

export function Panes({ model }: { model: MeetingWindowModel }) {
  const meeting = model.meetingView();
  if (meeting === null) return null;
  return (
    <div class="mt-panes">
      <NotesPane model={model} meeting={meeting} />
      <TranscriptPane model={model} meeting={meeting} />
    </div>
  );
}
