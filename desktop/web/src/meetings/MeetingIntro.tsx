import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { logError } from "../log";
import { Button, Eyebrow, OnboardingFrame, type ButtonKind } from "../onboarding/Frame";
import { isWindows } from "../main/platform";
import { Segmented } from "../settings/controls";
import { k_chat_notes, type ChatNoteLanguage } from "./chatNotes";
import { acceptConsent, consentRecord } from "./data";
import { defaultMeetingTitle, isFeatureAbsent, type MeetingKind } from "./model";

export interface MeetingIntroProps {
  kind: MeetingKind;
  /** The title the start request asked for, or null for the default one. */
  title: string | null;
  now: () => number;
  onCancel: () => void;
  onFinish: (title: string) => void;
}

type IntroStep = "hears" | "consent" | "ready";

const k_labels: Readonly<Record<IntroStep, string>> = {
  hears: "What Vesk hears",
  consent: "Asking people",
  ready: "Ready",
};
const k_rail_names: Readonly<Record<IntroStep, string>> = { hears: "Hears", consent: "Consent", ready: "Ready" };
const k_product_title = "Vesk";
const k_consent_failed = "Vesk couldn't save this. Check your connection and try again.";

function firstStep(kind: MeetingKind): IntroStep {
  if (kind === "call") return "hears";
  return consentRecord() !== null ? "ready" : "consent";
}

/** The one-time introduction before the first meeting: what is recorded, asking people, and the start. */
export function MeetingIntro({ kind, title, now, onCancel, onFinish }: MeetingIntroProps) {
  const core = useCore();
  const [step, setStep] = useState<IntroStep>(() => firstStep(kind));
  const steps: IntroStep[] = kind === "call" ? ["hears", "consent", "ready"] : ["consent", "ready"];

  // The frame names the window after each step; once the introduction is gone it is Vesk again.
  useEffect(
    () => () => {
      document.title = k_product_title;
      core.invoke("setWindowTitle", { title: k_product_title }).catch((error: unknown) => {
        if (!isFeatureAbsent(error)) logError(`[meetings] set title failed: ${String(error)}`);
      });
    },
    [],
  );

  const frame = {
    label: k_labels[step],
    steps: steps.map((name) => k_rail_names[name]),
    rail: steps.indexOf(step),
    onEscape: onCancel,
  };
  if (step === "hears") {
    return <HearsStep frame={frame} onCancel={onCancel} onContinue={() => setStep(consentRecord() !== null ? "ready" : "consent")} />;
  }
  if (step === "consent") {
    return (
      <ConsentStep
        frame={frame}
        now={now}
        onBack={kind === "call" ? () => setStep("hears") : onCancel}
        onAccepted={() => setStep("ready")}
      />
    );
  }
  return <ReadyStep frame={frame} kind={kind} title={title ?? defaultMeetingTitle(now())} now={now} onCancel={onCancel} onFinish={onFinish} />;
}

interface FrameSetup {
  label: string;
  steps: string[];
  rail: number;
  onEscape: () => void;
}

interface IntroFrameProps {
  frame: FrameSetup;
  back: { kind: ButtonKind; label: string; run: () => void };
  /** The step's way on, which Enter also takes. */
  next: { label: string; run: () => void; focus?: boolean; disabled?: boolean };
  children: ComponentChildren;
}

function IntroFrame({ frame, back, next, children }: IntroFrameProps) {
  return (
    <OnboardingFrame
      {...frame}
      full
      onEnter={next.run}
      footer={
        <>
          <Button kind={back.kind} onClick={back.run}>
            {back.label}
          </Button>
          <Button enter autoFocus={next.focus} disabled={next.disabled} onClick={next.run}>
            {next.label}
          </Button>
        </>
      }
    >
      {children}
    </OnboardingFrame>
  );
}

function HearsStep({ frame, onCancel, onContinue }: { frame: FrameSetup; onCancel: () => void; onContinue: () => void }) {
  return (
    <IntroFrame frame={frame} back={{ kind: "link", label: "Not now", run: onCancel }} next={{ label: "Continue", run: onContinue, focus: true }}>
      <Eyebrow>Meeting notes</Eyebrow>
      <h1 class="fr-h">Vesk listens with you, not for anyone else.</h1>
      <p class="fr-lead">
        Nothing joins your call. Vesk records both sides on this computer; the recording stays here for 30 days. Our server in
        the EU turns speech into text and deletes its copy right away.
      </p>
      <div class="fr-tour">
        <div class="fr-row">
          <span class="fr-ico done" aria-hidden="true">
            <svg width="14" height="14" viewBox="0 0 20 20">
              <rect x="7" y="2.5" width="6" height="10" rx="3" fill="none" stroke="currentColor" stroke-width="1.6" />
              <path d="M4.5 10a5.5 5.5 0 0 0 11 0M10 15.5v2.5" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" />
            </svg>
          </span>
          <span class="mt-row-text">
            <b>Me</b>
            <span class="mt-meta">Your microphone, already allowed for dictation</span>
          </span>
          <span class="fr-tag ok">allowed</span>
        </div>
        <div class="fr-row">
          <span class="fr-ico" aria-hidden="true">
            <svg width="14" height="14" viewBox="0 0 20 20">
              <path d="M3 8v4h3l4 3.5v-11L6 8zM13 7.5a3.5 3.5 0 0 1 0 5M15 5a7 7 0 0 1 0 10" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round" stroke-linecap="round" />
            </svg>
          </span>
          <span class="mt-row-text">
            <b>Them</b>
            <span class="mt-meta">Your computer's sound output: the other people in the call</span>
          </span>
          <span class="fr-tag">no prompt</span>
        </div>
      </div>
      <p class="fr-note">
        {soundGatekeeper()} doesn't ask for permission: any app can hear your computer's sound. Vesk only listens while the
        red dot is on.
      </p>
    </IntroFrame>
  );
}

/**
 * What lets any app hear the sound output without a prompt: on Windows the system itself; on the
 * other desktops the shell runs on, their sound server, which asks nothing either.
 */
function soundGatekeeper(): string {
  return isWindows() ? "Windows" : "This desktop";
}

const k_note_languages: ReadonlyArray<{ value: ChatNoteLanguage; label: string }> = [
  { value: "en", label: "EN" },
  { value: "de", label: "DE" },
];
const k_note_classes = { group: "fr-choices", item: "fr-chip" };

const k_tiles: ReadonlyArray<[string, string]> = [
  ["Paste a note", "into the meeting chat"],
  ["Say it", "a line to read out"],
  ["Everyone knows", "noted on the meeting"],
];

function ConsentStep({ frame, now, onBack, onAccepted }: { frame: FrameSetup; now: () => number; onBack: () => void; onAccepted: () => void }) {
  const [language, setLanguage] = useState<ChatNoteLanguage>("en");
  const [note, setNote] = useState(k_chat_notes.en);
  const [remind, setRemind] = useState(true);
  const [failed, setFailed] = useState(false);
  const blank = note.trim() === "";
  const accept = () => {
    if (blank) return;
    try {
      acceptConsent(note, remind, now());
    } catch (error) {
      logError(`[meetings] accept consent failed: ${String(error)}`);
      setFailed(true);
      return;
    }
    onAccepted();
  };
  return (
    <IntroFrame
      frame={frame}
      back={{ kind: "ghost", label: "Back", run: onBack }}
      next={{ label: "I understand", run: accept, focus: true, disabled: blank }}
    >
      <Eyebrow>Asking people</Eyebrow>
      <h1 class="fr-h">
        Asking is on you.
        <br />
        Vesk makes it one click.
      </h1>
      <p class="fr-lead">
        In Germany and many other places, everyone in a call has to agree before it's recorded. At the start of each meeting Vesk
        offers:
      </p>
      <div class="mt-tiles">
        {k_tiles.map(([name, line]) => (
          <div key={name} class="mt-card">
            <b>{name}</b>
            <div class="mt-meta">{line}</div>
          </div>
        ))}
      </div>
      <div class="mt-note-head">
        <span id="mt-note-label">Your note</span>
        <Segmented
          label="Note language"
          value={language}
          choices={k_note_languages}
          classes={k_note_classes}
          onChange={(choice) => {
            setLanguage(choice);
            setNote(k_chat_notes[choice]);
          }}
        />
      </div>
      <textarea
        class="fr-field mt-consent-note"
        rows={3}
        aria-labelledby="mt-note-label"
        value={note}
        onInput={(event) => setNote(event.currentTarget.value)}
        onKeyDown={(event) => {
          // The frame leaves keys in text fields alone; Escape still cancels here.
          if (event.key !== "Escape") return;
          event.preventDefault();
          frame.onEscape();
        }}
      />
      <label class="fr-check-label">
        <input type="checkbox" checked={remind} onChange={(event) => setRemind(event.currentTarget.checked)} />
        Remind me at the start of every meeting
      </label>
      {failed && (
        <p class="fr-note" role="alert">
          {k_consent_failed}
        </p>
      )}
      <p class="fr-fine">Not legal advice. Your company may have its own rules.</p>
    </IntroFrame>
  );
}

interface ReadyStepProps {
  frame: FrameSetup;
  kind: MeetingKind;
  title: string;
  now: () => number;
  onCancel: () => void;
  onFinish: (title: string) => void;
}

function ReadyStep({ frame, kind, title, now, onCancel, onFinish }: ReadyStepProps) {
  const [name, setName] = useState(title);
  const finish = () => {
    const trimmed = name.trim();
    onFinish(trimmed === "" ? defaultMeetingTitle(now()) : trimmed);
  };
  return (
    <IntroFrame frame={frame} back={{ kind: "link", label: "Not now", run: onCancel }} next={{ label: "Start", run: finish }}>
      <Eyebrow>Ready</Eyebrow>
      <h1 class="fr-h">{kind === "in_person" ? "Start when the meeting begins." : "Start when the call is on."}</h1>
      <p class="fr-lead">
        Vesk starts recording only when you click Start, and shows a red dot for as long as it records. Ask people first.
      </p>
      <input
        type="text"
        class="fr-field mt-name-field"
        aria-label="Meeting name"
        placeholder="Meeting name"
        value={name}
        autoFocus
        onInput={(event) => setName(event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") finish();
          else if (event.key === "Escape") frame.onEscape();
          else return;
          event.preventDefault();
        }}
      />
    </IntroFrame>
  );
}
