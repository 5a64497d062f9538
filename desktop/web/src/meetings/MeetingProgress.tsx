import { progressStep, wholeMinutes } from "./listing";
import type { MeetingView } from "./model";

/** The payload of the uploader's last "meeting-upload". */
export interface UploadStatus {
  state: string;
  pending: number;
}

export interface MeetingProgressProps {
  meeting: MeetingView;
  upload: UploadStatus | null;
}

const k_steps = [
  "Recording saved on this computer",
  "Sending it to Vesk's server",
  "Transcript",
  "Writing summary, decisions and action items",
];

function minutesText(ms: number): string {
  const minutes = wholeMinutes(ms);
  return `${minutes} ${minutes === 1 ? "minute" : "minutes"}`;
}

/** What a finished meeting is waiting for on its way to notes. */
export function MeetingProgress({ meeting, upload }: MeetingProgressProps) {
  const current = progressStep(meeting);
  const inPerson = meeting.kind === "in_person";
  const lasted = meeting.duration_ms > 0;
  const aside = (index: number): string | null => {
    if (index === 0) return lasted ? minutesText(meeting.duration_ms) : null;
    if (index === 1 && meeting.upload === "parked") return "on hold";
    if (index === 1) return index === current && upload !== null && upload.state !== "idle" ? upload.state.replace("_", " ") : null;
    if (index === 2) return meeting.parts_total > 0 ? `${meeting.parts_done} of ${meeting.parts_total} parts` : null;
    return null;
  };
  return (
    <div class="mt-progress" role="status" aria-live="polite">
      <p class="mt-meta">
        {lasted ? `${minutesText(meeting.duration_ms)} · ` : ""}
        {inPerson ? "In person" : "Me and Them"}
      </p>
      <h1 class="mt-title">{`Turning the ${inPerson ? "meeting" : "call"} into notes.`}</h1>
      <ol class="mt-steps">
        {k_steps.map((text, index) => (
          <li
            key={text}
            class={index > current ? "mt-step pending" : "mt-step"}
            aria-current={index === current ? "step" : undefined}
          >
            <span class="mt-step-mark" aria-hidden="true">
              {index < current ? "✓" : index === current ? <span class="mt-spin" /> : "○"}
            </span>
            <span>{text}</span>
            <span class="mt-meta">{aside(index)}</span>
          </li>
        ))}
      </ol>
      <p class="mt-meta">You can close this window. The notes appear here when they are ready.</p>
    </div>
  );
}
