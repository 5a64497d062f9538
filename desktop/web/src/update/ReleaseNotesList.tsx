import { useCore } from "../core/context";
import { logError } from "../log";
import { k_changelog_url, openPage } from "./links";
import type { Notes } from "./notes";

export interface ReleaseNotesListProps {
  notes: Notes;
  version: string;
}

/** The bullets of some notes and the way to the whole changelog at that version. */
export function ReleaseNotesList({ notes, version }: ReleaseNotesListProps) {
  const core = useCore();
  return (
    <div class="vesk-release-notes">
      {notes.bullets.length > 0 && (
        <ul class="vesk-release-bullets">
          {notes.bullets.map((bullet, index) => (
            <li key={index}>
              <span class="vesk-release-dot" aria-hidden="true" />
              <span>{bullet}</span>
            </li>
          ))}
        </ul>
      )}
      <button
        type="button"
        class="vesk-btn vesk-btn-link vesk-release-link"
        onClick={() =>
          openPage(core, `${k_changelog_url}#v${version}`, (error) => logError(`[whats-new] open_url failed: ${error}`))
        }
      >
        Full changelog
      </button>
    </div>
  );
}
