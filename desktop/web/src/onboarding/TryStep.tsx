import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { logInfo } from "../log";
import { useCoreEvents } from "../main/hooks/core";
import { hotkeyLabel } from "../main/labels";
import type { Scheduler } from "../main/scheduler";
import { LevelPacer } from "../pill/meter";
import { Button, Check, Eyebrow, KeyCap, OnboardingFrame } from "./Frame";
import { barHeight, k_wave_bars, k_waiting, nextPhase, withDictation, type Phase, type PhaseEvent } from "./practice";

/** The dictated text lands in the field this long after the result, unless the core's paste already put it there. */
const k_fill_after_ms = 700;
const k_sound_settings = "ms-settings:sound";

export interface TryStepProps {
  hotkey: string;
  scheduler: Scheduler;
  onBack: () => void;
  onSkip: () => void;
  /** Ends onboarding; `elsewhere` is "Try it in another app", which also starts at login and hides the window. */
  onFinish: (elsewhere: boolean) => void;
}

interface Texts {
  eyebrow: ComponentChildren;
  pulse?: boolean;
  heading: string;
  lead: ComponentChildren;
  footer: ComponentChildren;
  enter?: () => void;
}

/** The try step: a practice field that the first dictation types into. */
export function TryStep({ hotkey, scheduler, onBack, onSkip, onFinish }: TryStepProps) {
  const core = useCore();
  const [phase, dispatch] = useReducer((current: Phase, event: PhaseEvent) => nextPhase(current, event, scheduler.now()), k_waiting);
  const [levels, setLevels] = useState<number[]>(() => Array.from({ length: k_wave_bars }, () => 0));
  const [landed, setLanded] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const cap = <KeyCap label={hotkeyLabel(hotkey)} />;
  const pacer = useMemo(
    () =>
      new LevelPacer(
        (run, ms) => {
          const timer = scheduler.after(ms, run);
          return () => scheduler.cancel(timer);
        },
        (level) => setLevels((bars) => [...bars.slice(1), level]),
      ),
    [],
  );
  useEffect(() => () => pacer.stop(), [pacer]);

  useCoreEvents(
    {
      recordingStarted: () => dispatch({ type: "started" }),
      recordingNoAudio: () => dispatch({ type: "no-audio" }),
      recordingAudioOk: () => dispatch({ type: "audio-ok" }),
      recordingProcessing: () => dispatch({ type: "processing" }),
      transcriptionComplete: (text) => dispatch({ type: "complete", text }),
      transcriptionSilenced: () => dispatch({ type: "silenced" }),
      recordingError: (message) => dispatch({ type: "error", message }),
      audioLevel: (payload) => pacer.push(payload),
    },
    [],
  );

  // The core pastes into the focused field, as into any application, so the field keeps the focus meanwhile.
  const busy = phase.kind === "waiting" || phase.kind === "recording" || phase.kind === "processing";
  useEffect(() => {
    if (busy) field.current?.focus();
  }, [phase.kind]);

  useEffect(() => {
    if (phase.kind === "done") logInfo(`[fr] event=first_dictation_success release_to_paste_ms=${Math.round(phase.seconds * 1000)} words=${phase.words}`);
    if (phase.kind === "error") logInfo(`[fr] event=first_dictation_error kind=${phase.errorKind}`);
    if (phase.kind !== "done") return undefined;
    const text = phase.text;
    const timer = scheduler.after(k_fill_after_ms, () => {
      const element = field.current;
      if (element === null) return;
      element.value = withDictation(element.value, text);
      setLanded(true);
    });
    return () => scheduler.cancel(timer);
  }, [phase]);

  const again = () => {
    if (field.current !== null) field.current.value = "";
    setLanded(false);
    dispatch({ type: "reset" });
  };
  const skip = (
    <Button kind="link" onClick={onSkip}>
      Skip for now
    </Button>
  );

  const texts = ((): Texts => {
    switch (phase.kind) {
      case "waiting":
        return {
          eyebrow: "First dictation",
          heading: "Say something.",
          lead: <>Hold {cap}, say a sentence, let go.</>,
          footer: (
            <>
              <div class="fr-group">
                <Button kind="link" onClick={onBack}>
                  ← Back
                </Button>
                <span class="fr-fine">A real text field · Vesk pastes here like in any app</span>
              </div>
              <div class="fr-group">{skip}</div>
            </>
          ),
        };
      case "recording":
        return {
          eyebrow: "Recording",
          pulse: true,
          heading: phase.noAudio ? "We can't hear you." : "Listening…",
          lead: phase.noAudio ? (
            "No sound is reaching the microphone. Speak up, or check the input in Sound settings."
          ) : (
            <>Keep holding {cap}. Let go when you're done.</>
          ),
          footer: <span class="fr-fine">Release to finish · esc to cancel</span>,
        };
      case "processing":
        return {
          eyebrow: "Writing it down",
          pulse: true,
          heading: "One moment.",
          lead: "Turning your words into text.",
          footer: <span class="fr-fine">Usually about a second</span>,
        };
      case "done":
        return {
          eyebrow: "First dictation · done",
          heading: "That's it.",
          lead: "This works in any app. Mail, Slack, your browser, your editor. Give it a try now.",
          enter: () => onFinish(false),
          footer: (
            <>
              <div class="fr-group">
                <Button kind="link" onClick={again}>
                  Say another
                </Button>
              </div>
              <div class="fr-group">
                <Button kind="ghost" onClick={() => onFinish(true)}>
                  Try it in another app
                </Button>
                <Button enter onClick={() => onFinish(false)}>
                  Done
                </Button>
              </div>
            </>
          ),
        };
      case "silent":
        return {
          eyebrow: "Didn't work",
          heading: "We didn't hear anything.",
          lead: <>Check that the right microphone is selected, then hold {cap} and try again.</>,
          footer: (
            <>
              <div class="fr-group">{skip}</div>
              <div class="fr-group">
                <Button kind="ghost" onClick={() => core.invoke("openUrl", { url: k_sound_settings }).catch(() => {})}>
                  Sound Settings
                </Button>
              </div>
            </>
          ),
        };
      case "error":
        return {
          eyebrow: "Didn't work",
          heading:
            phase.errorKind === "network"
              ? "Vesk couldn't reach its server."
              : phase.errorKind === "quota"
                ? "This month's free words are used."
                : "That didn't work.",
          lead:
            phase.errorKind === "network" ? (
              <>
                Your recording is saved on this computer. Vesk sends it when the connection is back, and the text appears in History. Check
                the connection, then hold {cap} again.
              </>
            ) : (
              phase.message
            ),
          enter: again,
          footer: (
            <>
              <div class="fr-group">{skip}</div>
              <div class="fr-group">
                <Button enter onClick={again}>
                  Try again
                </Button>
              </div>
            </>
          ),
        };
    }
  })();

  const meta =
    phase.kind === "done"
      ? `✓ ${phase.seconds.toFixed(1)} s · ${phase.words} ${phase.words === 1 ? "word" : "words"}`
      : phase.kind === "silent"
        ? "nothing came through · level 0%"
        : phase.kind === "error" && phase.errorKind === "network"
          ? "recording saved · sends when back online"
          : null;
  const hidden = phase.kind === "recording" || phase.kind === "processing";

  return (
    <OnboardingFrame label="First dictation" rail={3} full onEnter={texts.enter} footer={texts.footer}>
      <div class="fr-try-head">
        {phase.kind === "done" && <Check />}
        <div>
          <Eyebrow pulse={texts.pulse === true}>{texts.eyebrow}</Eyebrow>
          <h1 class="fr-h sm">{texts.heading}</h1>
        </div>
      </div>
      <p class="fr-lead sm">{texts.lead}</p>
      <div class="fr-practice">
        <textarea
          ref={field}
          class={["fr-field", hidden ? "busy" : "", phase.kind === "recording" ? "rec" : "", landed ? "landed" : ""].filter((c) => c !== "").join(" ")}
          style={hidden ? { color: "transparent" } : undefined}
          aria-label="Practice field"
          placeholder="Try: “Vesk, write this down for me. Let's meet on Thursday at three.”"
          autoFocus
        />
        {phase.kind === "recording" && (
          <div class="fr-overlay" aria-hidden="true">
            <div class="fr-bigwave">
              {levels.map((level, index) => (
                <span key={index} style={{ height: `${barHeight(level)}px` }} />
              ))}
            </div>
          </div>
        )}
        {phase.kind === "processing" && (
          <div class="fr-overlay" aria-hidden="true">
            <div class="fr-dots">
              <span />
              <span />
              <span />
            </div>
          </div>
        )}
        {meta !== null && <span class="fr-field-meta">{meta}</span>}
      </div>
    </OnboardingFrame>
  );
}
