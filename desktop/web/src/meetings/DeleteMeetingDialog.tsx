import { useLayoutEffect, useRef } from "preact/hooks";
import type { MeetingView } from "./model";

export interface DeleteMeetingDialogProps {
  meeting: MeetingView;
  onCancel: () => void;
  onDelete: () => void;
}

/** Asks before a meeting goes; Cancel has the focus, so Enter never deletes by accident. */
export function DeleteMeetingDialog({ meeting, onCancel, onDelete }: DeleteMeetingDialogProps) {
  const cancel = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => cancel.current?.focus(), []);
  return (
    <div
      class="mt-confirm"
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        event.preventDefault();
        onCancel();
      }}
    >
      <div class="mt-confirm-card" role="alertdialog" aria-modal="true" aria-label="Delete this meeting?">
        <p class="mt-serif">{`Delete “${meeting.title}”?`}</p>
        <p class="mt-meta">
          The notes, the transcript and the recording on this computer are deleted, and the copy on our server too. You can undo
          for a few seconds.
        </p>
        <div class="mt-confirm-actions">
          <button ref={cancel} type="button" class="mt-btn ghost" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" class="mt-btn danger" onClick={onDelete}>
            Delete meeting
          </button>
        </div>
      </div>
    </div>
  );
}

export function UndoToast({ label, onUndo }: { label: string; onUndo: () => void }) {
  return (
    <div class="mt-toast" role="status">
      <span>{label}</span>
      <button type="button" onClick={onUndo}>
        Undo
      </button>
    </div>
  );
}
