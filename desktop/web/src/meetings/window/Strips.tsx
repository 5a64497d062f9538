import type { ComponentChildren } from "preact";
import { formatClock, uploadStatusText } from "../model";
import type { MeetingWindowModel } from "./live";
import { consentGivenText, fellBackText, meDeadText, spokenLine, unheardText } from "./texts";

interface StripProps {
  tone?: "ask" | "warn";
  role: "region" | "alert" | "status";
  label?: string;
  children: ComponentChildren;
}

function Strip({ tone, role, label, children }: StripProps) {
  return (
    <div class={tone === undefined ? "mt-strip" : `mt-strip ${tone}`} role={role} aria-label={label}>
      {children}
    </div>
  );
}

function ConsentStrips({ model }: { model: MeetingWindowModel }) {
  const given = model.consent;
  if (given !== null) {
    return (
      <Strip role="status">
        <span class="mt-tag ok" aria-hidden="true">
          ✓
        </span>
        <span class="mt-strip-grow">{consentGivenText(given.kind, formatClock(given.at))}</span>
      </Strip>
    );
  }
  if (!model.consentOffered) return null;
  if (model.sayingIt) {
    return (
      <Strip tone="ask" role="region" label="Say it">
        <span class="mt-said mt-strip-grow">“{spokenLine(navigator.language ?? "")}”</span>
        <button type="button" class="mt-btn primary" onClick={() => model.giveConsent("said")}>
          Done, I said it
        </button>
      </Strip>
    );
  }
  return (
    <Strip tone="ask" role="region" label="Ask for consent">
      <span class="mt-strip-grow">Tell people you're taking notes.</span>
      {!model.inPerson && (
        <button type="button" class="mt-btn ghost" onClick={() => model.copyChatNote()}>
          Copy note for the chat
        </button>
      )}
      <button type="button" class="mt-btn ghost" onClick={() => model.sayIt()}>
        Say it
      </button>
      <button type="button" class="mt-btn ghost" onClick={() => model.giveConsent("self")}>
        Everyone knows
      </button>
      <button type="button" class="mt-btn link" aria-label="Dismiss" onClick={() => model.dismissConsent()}>
        ×
      </button>
    </Strip>
  );
}

function UnheardStrip({ model }: { model: MeetingWindowModel }) {
  const { text, switchTo } = unheardText(model.input.active, model.defaultMic);
  return (
    <Strip tone="warn" role="alert">
      <span class="mt-strip-grow">{text}</span>
      {switchTo !== null && (
        <button type="button" class="mt-btn primary" onClick={() => model.switchToDefaultMic()}>
          Switch to {switchTo}
        </button>
      )}
      <button type="button" class="mt-btn ghost" onClick={() => model.acceptUnheard()}>
        I'm just listening
      </button>
    </Strip>
  );
}

/** The notices between the toolbar and the panes, each only while its cause lasts. */
export function Strips({ model }: { model: MeetingWindowModel }) {
  const { input } = model;
  const upload = model.upload !== null && model.upload.state !== "idle" ? uploadStatusText(model.upload) : null;
  return (
    <>
      <ConsentStrips model={model} />
      {model.themDead && !model.quietAccepted && (
        <Strip tone="warn" role="alert">
          <span class="mt-strip-grow">
            Vesk can't hear them. Is your sound going to a Bluetooth headset or another output?
          </span>
          <button type="button" class="mt-btn ghost" onClick={() => model.acceptQuiet()}>
            It's quiet, that's fine
          </button>
        </Strip>
      )}
      {input.fellBack && input.chosen !== null && (
        <Strip tone="warn" role="status">
          <span class="mt-strip-grow">{fellBackText(input.chosen, input.active)}</span>
        </Strip>
      )}
      {model.hasWarning("me_unheard") && !model.meDead && !model.unheardAccepted && <UnheardStrip model={model} />}
      {model.meDead && (
        <Strip tone="warn" role="alert">
          <span class="mt-strip-grow">{meDeadText(input.active)}</span>
        </Strip>
      )}
      {model.hasWarning("system_audio_denied") && (
        <Strip tone="warn" role="alert">
          <span class="mt-strip-grow">
            System audio permission was turned off: Vesk records only your side. Turn it back on in System Settings.
          </span>
        </Strip>
      )}
      {model.hasWarning("call_seems_over") && (
        <Strip tone="ask" role="status">
          <span class="mt-strip-grow">The call seems over. End the notes?</span>
          <button type="button" class="mt-btn primary" onClick={() => model.stop()}>
            End notes
          </button>
        </Strip>
      )}
      {upload !== null && (
        <Strip tone="warn" role="status">
          <span class="mt-strip-grow">{upload}</span>
        </Strip>
      )}
      {model.hasWarning("max_length_soon") && (
        <Strip tone="warn" role="status">
          <span class="mt-strip-grow">Meetings stop at 4 hours. This one ends by itself in 15 minutes.</span>
        </Strip>
      )}
    </>
  );
}
