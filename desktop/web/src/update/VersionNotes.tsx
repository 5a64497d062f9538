import { useState } from "preact/hooks";
import { k_running_version, notesForVersion } from "./notes";
import { ReleaseNotesList } from "./ReleaseNotesList";

/** The notes of the running version, behind a link that opens and closes them. */
export function VersionNotes() {
  const [expanded, setExpanded] = useState(false);
  const notes = notesForVersion(k_running_version);
  return (
    <div class="vesk-version-notes">
      <button type="button" class="vesk-btn vesk-btn-link" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
        What's new in v{k_running_version}
      </button>
      {expanded && (
        <div class="vesk-version-notes-body">
          {notes !== null && <p class="vesk-version-notes-title italic">{notes.title}</p>}
          <ReleaseNotesList notes={notes ?? { title: "", bullets: [] }} version={k_running_version} />
        </div>
      )}
    </div>
  );
}
