import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { logInfo } from "../log";
import { useCoreEvents } from "../main/hooks/core";
import { hotkeyLabel } from "../main/labels";
import type { Scheduler } from "../main/scheduler";
import { Button, Eyebrow, KeyCap, OnboardingFrame } from "./Frame";
import { cycle, isSelectable, k_chips, k_keyboard, k_long_names } from "./keyboard";
import { k_recommended_hotkey } from "./steps";

const k_poll_ms = 100;
/** Without a press for this long the step says it cannot see the key. */
const k_hint_after_ms = 10_000;

export interface HotkeyStepProps {
  hotkey: string;
  scheduler: Scheduler;
  onBack: (() => void) | null;
  onNext: (hotkey: string) => void;
}

/** The hotkey step's live line in words, as it is shown around the key cap. */
export function liveLine(seen: boolean, hint: boolean, hotkey: string): string {
  if (seen) return "Vesk sees your key.";
  const key = hotkeyLabel(hotkey);
  return hint ? `We can't see your key yet. Press ${key} once more.` : `Press ${key} now — the key lights up here when Vesk sees it.`;
}

/** The hotkey step: a drawn keyboard that lights the key the core sees pressed. */
export function HotkeyStep({ hotkey, scheduler, onBack, onNext }: HotkeyStepProps) {
  const core = useCore();
  const [selected, setSelected] = useState(() => (isSelectable(hotkey) ? hotkey : k_recommended_hotkey));
  const [seen, setSeen] = useState(false);
  const [hint, setHint] = useState(false);
  const latest = useRef(selected);
  latest.current = selected;
  const keyboard = useRef<HTMLDivElement>(null);

  const store = (name: string) =>
    core.invoke("setHotkey", { name }).catch((error: unknown) => logInfo(`[fr] set_hotkey rejected: ${String(error)}`));

  useEffect(() => {
    core.invoke("setHotkey", { name: selected }).catch(() => {});
  }, []);

  const choose = (name: string, focus = false) => {
    setSelected(name);
    setSeen(false);
    void store(name);
    if (focus) keyboard.current?.querySelector<HTMLElement>(`[data-hotkey="${name}"]`)?.focus();
  };

  // The hint waits ten seconds from the step's start or the last change of key, and stays once shown.
  useEffect(() => {
    if (seen || hint) return undefined;
    const timer = scheduler.after(k_hint_after_ms, () => setHint(true));
    return () => scheduler.cancel(timer);
  }, [selected, seen]);

  useEffect(() => {
    let live = true;
    let asking = false;
    core.invoke("startHotkeyCapture").catch(() => {});
    const timer = scheduler.every(k_poll_ms, () => {
      if (asking) return;
      asking = true;
      core
        .invoke("pollHotkeyCapture")
        .catch(() => null)
        .then((key) => {
          asking = false;
          if (!live || typeof key !== "string" || key === "") return;
          core.invoke("startHotkeyCapture").catch(() => {});
          if (!isSelectable(key)) return;
          if (key !== latest.current) {
            // Another key pressed while this window is in the background was meant for another application.
            if (!document.hasFocus()) return;
            latest.current = key;
            setSelected(key);
            void store(key);
          }
          setSeen(true);
          logInfo(`[fr] event=hotkey_press_detected key=${key}`);
        });
    });
    return () => {
      live = false;
      scheduler.cancel(timer);
    };
  }, [core, scheduler]);

  // The core's own hotkey handling started a dictation: the key works, and nothing should be typed now.
  useCoreEvents(
    {
      recordingStarted: () => {
        setSeen(true);
        core.invoke("cancelRecording").catch(() => {});
      },
    },
    [],
  );

  const cap = <KeyCap label={hotkeyLabel(selected)} />;
  const next = () => onNext(latest.current);

  return (
    <OnboardingFrame
      label="Choose your hotkey"
      rail={2}
      full
      onEnter={next}
      footer={
        <>
          <div class="fr-group">
            {onBack !== null && (
              <Button kind="link" onClick={onBack}>
                ← Back
              </Button>
            )}
            <span class="fr-fine">
              {selected === k_recommended_hotkey ? "Right Ctrl is rarely used alone." : "Change it any time in Settings → Hotkey."}
            </span>
          </div>
          <div class="fr-group">
            <Button enter onClick={next}>
              Try it
            </Button>
          </div>
        </>
      }
    >
      <div class="fr-hotkey-head">
        <div>
          <Eyebrow>Your hotkey</Eyebrow>
          <h1 class="fr-h sm">Pick a key to hold.</h1>
        </div>
        <p class="fr-lead sm">Hold it to talk. Let go to paste. Press a highlighted key, or click one.</p>
      </div>
      <div
        class="fr-kb"
        role="radiogroup"
        aria-label="Hotkey"
        ref={keyboard}
        onKeyDown={(event) => {
          const by = event.key === "ArrowRight" || event.key === "ArrowDown" ? 1 : event.key === "ArrowLeft" || event.key === "ArrowUp" ? -1 : 0;
          if (by === 0) return;
          event.preventDefault();
          choose(cycle(selected, by), true);
        }}
      >
        {k_keyboard.map((row, index) => (
          <div key={index} class="fr-kb-row">
            {row.map((key, at) => {
              const name = key.hotkey;
              if (name === undefined) {
                return (
                  <span key={at} class="fr-key" style={{ width: `${key.width}px` }} aria-hidden="true">
                    {key.text}
                  </span>
                );
              }
              const chosen = name === selected;
              return (
                <button
                  key={at}
                  type="button"
                  role="radio"
                  data-hotkey={name}
                  aria-checked={chosen}
                  aria-label={k_long_names[name]}
                  tabIndex={chosen ? 0 : -1}
                  class={["fr-key opt", chosen ? "sel" : "", chosen && seen ? "seen" : ""].filter((c) => c !== "").join(" ")}
                  style={{ width: `${key.width}px` }}
                  onClick={() => choose(name)}
                >
                  {key.text}
                </button>
              );
            })}
          </div>
        ))}
      </div>
      <div class="fr-choices">
        {k_chips.map((name) => (
          <button key={name} type="button" class="fr-chip" aria-pressed={name === selected} onClick={() => choose(name)}>
            {hotkeyLabel(name)}
            {name === k_recommended_hotkey && <span class="fr-tag">recommended</span>}
          </button>
        ))}
      </div>
      <div class="fr-row fr-live">
        <div aria-hidden="true">
          <Eyebrow dot={!seen}>{seen ? "✓" : "Live"}</Eyebrow>
        </div>
        {/* The sentence is the live region, named in words, so a screen reader hears it whole as it changes. */}
        <span role="status" aria-live="polite" aria-atomic="true" aria-label={liveLine(seen, hint, selected)}>
          {seen ? (
            "Vesk sees your key."
          ) : hint ? (
            <>We can't see your key yet. Press {cap} once more.</>
          ) : (
            <>Press {cap} now — the key lights up here when Vesk sees it.</>
          )}
        </span>
      </div>
    </OnboardingFrame>
  );
}
