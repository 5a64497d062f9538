import { useState } from "preact/hooks";
import { k_running_version, type Notes } from "./notes";
import { ReleaseNotesList } from "./ReleaseNotesList";

export interface WhatsNewNoticeProps {
  notes: Notes;
  onDismiss: () => void;
}

/** The line about the new features after an update, with the notes behind an expander. */
export function WhatsNewNotice({ notes, onDismiss }: WhatsNewNoticeProps) {
  const [expanded, setExpanded] = useState(false);
  return (
    <div class="vesk-whats-new" role="status">
      <div class="vesk-whats-new-line">
        <span class="vesk-whats-new-title">
          {notes.title} ·{" "}
          <button
            type="button"
            class="vesk-btn vesk-btn-link"
            aria-expanded={expanded}
            onClick={() => setExpanded(!expanded)}
          >
            What's new
          </button>
        </span>
        <button type="button" class="vesk-icon-btn vesk-whats-new-dismiss" aria-label="Dismiss" onClick={onDismiss}>
          ×
        </button>
      </div>
      {expanded && <ReleaseNotesList notes={notes} version={k_running_version} />}
    </div>
  );
}
