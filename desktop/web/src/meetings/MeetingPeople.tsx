import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { freeAttendees, renameCounts, renameCountsText, speakerNumber, tooShortText } from "./detail";
import { chipColour, meetingPeople, speakerName, type MeetingView } from "./model";
import { SpeakerChip } from "./SpeakerChip";
import type { MeetingVoicesState } from "./useMeetingVoices";

export interface MeetingPeopleProps {
  /** The meeting as it is stored: its `speakers` are the names given on this computer. */
  open: MeetingView;
  /** The meeting as shown, with the names the service knows laid over. */
  meeting: MeetingView;
  naming: MeetingVoicesState;
}

const named = (meeting: MeetingView, key: string) => (meeting.speakers[key] ?? "").trim() !== "";

/** The side card of the people in a meeting: renaming them, the service's guesses and what it could not learn. */
export function MeetingPeople({ open, meeting, naming }: MeetingPeopleProps) {
  const { voices, message, namedHere } = naming;
  const [renaming, setRenaming] = useState<{ key: string; text: string } | null>(null);
  const field = useRef<HTMLInputElement>(null);
  // The field takes the focus when it opens, not on every later drawing.
  const renamingKey = renaming?.key ?? null;
  useLayoutEffect(() => field.current?.focus(), [renamingKey]);

  const keys = meetingPeople(meeting);
  const knowsVoices = voices !== null && voices !== undefined;
  const guesses = (voices?.speakers ?? []).filter((entry) => entry.level === "ask" && entry.person !== null && !named(open, `s${entry.label}`));
  const tooShort = (voices?.unnamed ?? []).filter(
    (entry) => entry.reason === "too_short" && keys.includes(`s${entry.label}`) && !named(meeting, `s${entry.label}`),
  );

  const save = (key: string, name: string) => {
    setRenaming(null);
    naming.nameSpeaker(key, name.trim());
  };

  const editor = (key: string, text: string) => (
    <div class="mt-rename">
      <input
        class="mt-note-input"
        aria-label={`Name for ${speakerName({ ...open, speakers: {} }, key)}`}
        value={text}
        ref={field}
        onInput={(event) => setRenaming({ key, text: event.currentTarget.value })}
        onKeyDown={(event) => {
          if (event.key === "Enter") save(key, text);
          else if (event.key === "Escape") setRenaming(null);
        }}
      />
      <p class="mt-meta">{renameCountsText(renameCounts(meeting, key))}</p>
      <div class="mt-rename-actions">
        <button type="button" class="mt-btn primary" onClick={() => save(key, text)}>
          Rename
        </button>
        {knowsVoices &&
          speakerNumber(key) !== null &&
          freeAttendees(meeting).map((attendee) => (
            <button
              key={attendee}
              type="button"
              class="mt-btn ghost"
              aria-label={`Name ${speakerName(meeting, key)} ${attendee}`}
              onClick={() => save(key, attendee)}
            >
              {attendee}
            </button>
          ))}
      </div>
    </div>
  );

  return (
    <section class="mt-card" aria-label="People">
      <h3 class="mt-eyebrow">People</h3>
      <div class="mt-people-chips">
        {keys.map((key) => {
          const name = speakerName(meeting, key);
          return (
            <button
              key={key}
              type="button"
              class="mt-people-chip"
              aria-label={`Rename ${name}`}
              onClick={() => setRenaming({ key, text: open.speakers[key] ?? "" })}
            >
              <SpeakerChip name={name} colour={chipColour(meeting, key)} />
            </button>
          );
        })}
      </div>
      {renaming !== null && editor(renaming.key, renaming.text)}
      {guesses.map((entry) => (
        <div key={`ask-${entry.label}`} class="mt-people-note">
          <p>
            {`Speaker ${entry.label}: ${entry.name}?`}
            {entry.from === "conversation" && " (from the conversation)"}
          </p>
          <div class="mt-rename-actions">
            <button
              type="button"
              class="mt-btn ghost"
              aria-label={`Speaker ${entry.label} is ${entry.name}`}
              onClick={() => naming.answerGuess(entry, true)}
            >
              Yes
            </button>
            <button
              type="button"
              class="mt-btn link"
              aria-label={`Speaker ${entry.label} is not ${entry.name}`}
              onClick={() => naming.answerGuess(entry, false)}
            >
              No
            </button>
          </div>
        </div>
      ))}
      {tooShort.map((entry) => (
        <p key={`short-${entry.label}`} class="mt-meta">
          {tooShortText(entry)}
        </p>
      ))}
      {[...namedHere].map(([label, name]) => (
        <div key={`named-${label}`} class="mt-people-note">
          <p>{`${name} is named in this meeting. Vesk remembers people after about 30 seconds of speech.`}</p>
          <button type="button" class="mt-btn link" aria-label={`Dismiss the note about ${name}`} onClick={() => naming.dismissNamed(label)}>
            OK
          </button>
        </div>
      ))}
      {message !== null && (
        <div class="mt-people-note" role="status">
          <p>{message.text}</p>
          {message.undo && (
            <button type="button" class="mt-btn link" onClick={naming.undo}>
              Undo
            </button>
          )}
        </div>
      )}
      <p class="mt-meta mt-people-foot">
        {voices === null
          ? "Click a name to rename (kept on this computer, for this meeting only)"
          : "Click a name to rename. Vesk recognises participants you've named before (Settings → Past meeting participants)."}
      </p>
    </section>
  );
}
