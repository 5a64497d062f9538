import { useState } from "preact/hooks";
import { firstName, wordsUsed } from "../account/account";
import { hotkeyLabel } from "../main/labels";
import type { AuthState } from "../main/shell";
import { Button, KeyCap, OnboardingFrame, WordMark } from "./Frame";

export interface FinishStepProps {
  hotkey: string;
  auth: AuthState;
  onFinish: (autostart: boolean) => void;
}

const k_grouping = new Intl.NumberFormat("en-US");

function DesktopArt({ cap }: { cap: string }) {
  return (
    <div class="fr-desk fr-finish-desk">
      <div class="fr-menubar">
        <span class="fr-menubar-icon">
          <svg width="12" height="12" viewBox="0 0 20 20" aria-hidden="true">
            <path d="M4 5 L10 15 L16 5" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" />
          </svg>
        </span>
      </div>
      <div class="fr-menu">
        <div class="fr-menu-item hi">Show Vesk</div>
        <div class="fr-menu-item">Settings… </div>
        <div class="fr-menu-item">Open Recordings Folder</div>
        <div class="fr-menu-item">Quit Vesk </div>
      </div>
      <div class="fr-finish-pill">
        <span class="fr-pill idle">
          <span class="fr-kbd">{cap}</span>
        </span>
        <span class="fr-callout">the pill · always here</span>
      </div>
    </div>
  );
}

/** The last screen: where Vesk lives now, and whether it starts at log-in. */
export function FinishStep({ hotkey, auth, onFinish }: FinishStepProps) {
  const [autostart, setAutostart] = useState(true);
  const name = firstName(auth);
  const used = wordsUsed(auth);
  const label = hotkeyLabel(hotkey);
  const finish = () => onFinish(autostart);

  return (
    <OnboardingFrame
      label="Vesk is ready"
      rail={null}
      art={<DesktopArt cap={label} />}
      onEnter={finish}
      footer={
        <>
          <div class="fr-group">
            <label class="fr-check-label">
              <input type="checkbox" checked={autostart} onChange={(event) => setAutostart(event.currentTarget.checked)} />
              Start Vesk when I log in
            </label>
          </div>
          <div class="fr-group">
            <Button enter autoFocus onClick={finish}>
              Start dictating
            </Button>
          </div>
        </>
      }
    >
      <WordMark tight />
      <h1 class="fr-h">{`You're ready${name === null ? "" : `, ${name}`}.`}</h1>
      <p class="fr-lead">
        Vesk lives in your tray. Hold <KeyCap label={label} /> in any app to dictate.
      </p>
      <div class="fr-tour">
        <div class="fr-row">
          <span class="fr-ico" aria-hidden="true">
            <svg width="14" height="14" viewBox="0 0 20 20">
              <path d="M4 5 L10 15 L16 5" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" />
            </svg>
          </span>
          <span>
            <b>Tray icon</b>
            <div class="fr-desc">Open Vesk, Settings (Ctrl+,), your history. Your last 500 recordings stay on this computer: Open Recordings Folder.</div>
          </span>
        </div>
        <div class="fr-row">
          <span class="fr-ico" aria-hidden="true">
            <svg width="16" height="10" viewBox="0 0 16 10">
              <rect x="1" y="1" width="14" height="8" rx="4" fill="none" stroke="currentColor" stroke-width="1.4" />
            </svg>
          </span>
          <span>
            <b>The pill</b>
            <div class="fr-desc">Bottom of the screen. Lights up as you talk.</div>
          </span>
        </div>
        {auth.plan !== "pro" && (
          <div class="fr-row">
            <span class="fr-ico fr-num" aria-hidden="true">
              {used === null ? "1k" : k_grouping.format(used)}
            </span>
            <span>
              <b>Free plan</b>
              <div class="fr-desc">{`1,000 words a month.${used === null ? "" : ` You've used ${k_grouping.format(used)}.`}`}</div>
            </span>
          </div>
        )}
      </div>
    </OnboardingFrame>
  );
}
