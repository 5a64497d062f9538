import { formatRowTime } from "../history/rows";
import { Segmented } from "../settings/controls";
import {
  finishLabel,
  hitSnippet,
  k_periods,
  rowMeta,
  rowTag,
  searchMeetings,
  withDayLabels,
  type Period,
} from "./listing";
import { MeetingLanguageSelect } from "./MeetingLanguageSelect";
import { formatDuration, type ListProblem, type MeetingKind, type MeetingView } from "./model";

export interface MeetingListProps {
  meetings: readonly MeetingView[];
  problem: ListProblem | null;
  now: number;
  query: string;
  period: Period;
  kind: MeetingKind;
  language: string;
  spoken: readonly string[];
  starting: boolean;
  onQuery: (query: string) => void;
  onPeriod: (period: Period) => void;
  onKind: (kind: MeetingKind) => void;
  onLanguage: (language: string) => void;
  onTakeNotes: () => void;
  onOpen: (id: string) => void;
  onContinue: (meeting: MeetingView) => void;
  onFinish: (meeting: MeetingView) => void;
  onDiscard: (meeting: MeetingView) => void;
}

const k_kinds: ReadonlyArray<{ value: MeetingKind; label: string }> = [
  { value: "call", label: "Call" },
  { value: "in_person", label: "In person" },
];
const k_kind_classes = { group: "mt-kinds", item: "mt-filter" };

function DocumentIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 20 20" aria-hidden="true">
      <path d="M5 2.5h6.5L15 6v11.5H5z M11.5 2.5V6H15 M7.5 10h5M7.5 13h5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round" />
    </svg>
  );
}

function InterruptedStrip({ meeting, onContinue, onFinish, onDiscard }: Pick<MeetingListProps, "onContinue" | "onFinish" | "onDiscard"> & { meeting: MeetingView }) {
  const stoppedAt = meeting.ended_at ?? meeting.started_at + meeting.duration_ms;
  return (
    <div class="mt-strip warn" role="alert">
      <span class="mt-strip-grow">
        Your meeting <b>{meeting.title}</b>
        {` stopped at ${formatRowTime(stoppedAt)}. ${formatDuration(meeting.duration_ms)} are safe on this computer.`}
      </span>
      <button type="button" class="mt-btn primary" onClick={() => onContinue(meeting)}>
        Continue recording
      </button>
      <button type="button" class="mt-btn ghost" onClick={() => onFinish(meeting)}>
        {finishLabel(meeting)}
      </button>
      <button type="button" class="mt-btn link" onClick={() => onDiscard(meeting)}>
        Discard
      </button>
    </div>
  );
}

/** The meetings section's front page: the head with the start, the interrupted recordings and the rows. */
export function MeetingList(props: MeetingListProps) {
  const { meetings, problem, now, query, period, kind, starting } = props;
  const interrupted = meetings.filter((meeting) => meeting.status === "interrupted");
  const items = withDayLabels(searchMeetings(meetings, query, period, now), now);
  const trimmed = query.trim();

  return (
    <div class="mt-lib">
      <div class="mt-lib-head">
        <h1 class="mt-title">Meetings</h1>
        <input
          type="search"
          class="mt-search"
          aria-label="Search meetings"
          placeholder="Search meetings, notes, what was said"
          value={query}
          onInput={(event) => props.onQuery(event.currentTarget.value)}
        />
        <Segmented label="Meeting type" value={kind} choices={k_kinds} classes={k_kind_classes} onChange={props.onKind} />
        <MeetingLanguageSelect value={props.language} spoken={props.spoken} disabled={starting} onChange={props.onLanguage} />
        <button type="button" class="mt-btn primary" disabled={starting} onClick={props.onTakeNotes}>
          Take notes
        </button>
      </div>
      {meetings.length > 0 && (
        <div class="mt-periods" role="group" aria-label="Date">
          {k_periods.map((choice) => (
            <button
              key={choice.value}
              type="button"
              class="mt-filter"
              aria-pressed={period === choice.value}
              onClick={() => props.onPeriod(choice.value)}
            >
              {choice.label}
            </button>
          ))}
        </div>
      )}
      {interrupted.map((meeting) => (
        <InterruptedStrip key={meeting.id} meeting={meeting} onContinue={props.onContinue} onFinish={props.onFinish} onDiscard={props.onDiscard} />
      ))}
      {meetings.length === 0 ? (
        <div class="mt-empty">
          <h2 class="mt-title">Vesk listens with you, not for anyone else.</h2>
          <p class="mt-serif">
            Click <b>Take notes</b> when a call or a meeting in the room starts. Nothing joins your call: Vesk records on this
            computer, turns them into text in the EU and writes the summary, decisions and action items when you hang up.
          </p>
        </div>
      ) : items.length === 0 ? (
        <p class="mt-empty mt-meta">{trimmed === "" ? "No meetings in this period." : `No meeting mentions “${trimmed}”.`}</p>
      ) : (
        <ul class="mt-rows">
          {items.map(({ meeting, hit, day }) => {
            const tag = rowTag(meeting, problem);
            const snippet = hit === null ? null : hitSnippet(hit, trimmed);
            return (
              <li key={meeting.id}>
                {day !== null && <div class="mt-eyebrow">{day}</div>}
                <button type="button" class="mt-row" onClick={() => props.onOpen(meeting.id)}>
                  <span class="mt-row-ico">
                    <DocumentIcon />
                  </span>
                  <span class="mt-row-text">
                    <span class="mt-row-name">{meeting.title}</span>
                    <span class="mt-meta">{rowMeta(meeting)}</span>
                    {snippet !== null && (
                      <span class="mt-hit">
                        {snippet.before}
                        <mark>{snippet.match}</mark>
                        {snippet.after}
                      </span>
                    )}
                  </span>
                  {tag !== null && <span class={tag.positive ? "mt-tag ok" : "mt-tag"}>{tag.text}</span>}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
