import type { ComponentChildren } from "preact";
import { useCore } from "../core/context";
import { logError } from "../log";
import type { InstallState } from "./install";
import { k_download_label, k_download_url, openPage } from "./links";
import type { Notes } from "./notes";
import { ReleaseNotesList } from "./ReleaseNotesList";

/** The version the shell offers and how far its install came. */
export interface UpdateOffer {
  version: string;
  notes: Notes | null;
  state: InstallState;
  /** Where the verified package waits for the package manager, once it does. */
  staged: string | null;
}

export interface UpdateBannerProps {
  offer: UpdateOffer;
  onInstall: () => void;
  onRestart: () => void;
}

const k_no_notes: Notes = { title: "", bullets: [] };

function Version({ version }: { version: string }) {
  return <span class="font-mono">v{version}</span>;
}

function bannerText({ version, notes, state, staged }: UpdateOffer): ComponentChildren {
  const v = <Version version={version} />;
  switch (state) {
    case "available":
      return notes !== null && notes.bullets.length > 0 ? (
        <>
          Vesk {v} is ready — {notes.title}
        </>
      ) : (
        <>Vesk {v} is ready to install.</>
      );
    case "downloading":
      return <>Downloading {v}…</>;
    case "ready":
      return staged !== null ? (
        <>
          Vesk {v} is downloaded. Install it with your package manager: <span class="font-mono vesk-update-path">{staged}</span>
        </>
      ) : (
        <>Vesk {v} is staged. Restart to apply.</>
      );
    case "failed":
      return <>Couldn't install Vesk {v}.</>;
  }
}

/** The offer of a newer version under the header, by install state. */
export function UpdateBanner({ offer, onInstall, onRestart }: UpdateBannerProps) {
  const core = useCore();
  const { state, notes } = offer;
  return (
    <div class={`vesk-update-banner vesk-update-${state}`} role={state === "failed" ? "alert" : undefined}>
      <div class="vesk-update-line">
        {state === "downloading" ? (
          <span class="vesk-update-spinner" aria-hidden="true" />
        ) : (
          <span class="vesk-update-dot" aria-hidden="true" />
        )}
        <span class="vesk-update-text">{bannerText(offer)}</span>
        <span class="vesk-update-actions">
          {state === "available" && (
            <button type="button" class="vesk-btn vesk-btn-danger" onClick={onInstall}>
              Install
            </button>
          )}
          {state === "downloading" && <span class="vesk-update-busy font-mono">installing</span>}
          {state === "ready" && offer.staged === null && (
            <button type="button" class="vesk-btn vesk-btn-danger" onClick={onRestart}>
              Restart now
            </button>
          )}
          {state === "failed" && (
            <>
              <button
                type="button"
                class="vesk-btn vesk-btn-link"
                onClick={() =>
                  openPage(core, k_download_url, (error) => logError(`[update] open download page failed: ${error}`))
                }
              >
                Download from {k_download_label}
              </button>
              <button type="button" class="vesk-btn" onClick={onInstall}>
                Try again
              </button>
            </>
          )}
        </span>
      </div>
      {state === "available" && (
        <div class="vesk-update-notes">
          {notes !== null && notes.bullets.length === 0 && <p class="vesk-update-notes-title">{notes.title}</p>}
          <ReleaseNotesList notes={notes ?? k_no_notes} version={offer.version} />
        </div>
      )}
    </div>
  );
}
