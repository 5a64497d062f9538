import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { useCore } from "../core/context";
import { k_rail_labels } from "./steps";

export type ButtonKind = "primary" | "ghost" | "link";

interface ButtonProps {
  kind?: ButtonKind;
  wide?: boolean;
  /** Enter runs this button too: it shows the "↵" hint. */
  enter?: boolean;
  autoFocus?: boolean;
  disabled?: boolean;
  label?: string;
  onClick: () => void;
  children: ComponentChildren;
}

export function Button({ kind = "primary", wide = false, enter = false, autoFocus = false, disabled, label, onClick, children }: ButtonProps) {
  const ref = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (autoFocus) ref.current?.focus();
  }, []);
  const classes = ["fr-btn", kind === "primary" ? "" : kind, wide ? "wide" : ""].filter((name) => name !== "").join(" ");
  return (
    <button ref={ref} type="button" class={classes} disabled={disabled} aria-label={label} onClick={onClick}>
      {children}
      {enter && (
        <span class="fr-hint" aria-hidden="true">
          ↵
        </span>
      )}
    </button>
  );
}

export function KeyCap({ label }: { label: string }) {
  return <kbd class="fr-kbd">{label}</kbd>;
}

/** The logo mark: an ink stroke and the accent dot. */
export function Mark({ size = 28 }: { size?: number }) {
  return (
    <svg class="fr-mark" width={size} height={size} viewBox="0 0 20 20" aria-hidden="true">
      <path class="fr-mark-ink" d="M4 5 L10 15 L16 5" fill="none" stroke-width="1.8" stroke-linecap="round" />
      <circle class="fr-mark-dot" cx="16" cy="5" r="2" />
    </svg>
  );
}

export function WordMark({ tight = false }: { tight?: boolean }) {
  return (
    <div class={tight ? "fr-wm tight" : "fr-wm"}>
      <Mark size={22} />
      <span>Vesk</span>
    </div>
  );
}

export function Eyebrow({ children, pulse = false, dot = true, muted = false }: { children: ComponentChildren; pulse?: boolean; dot?: boolean; muted?: boolean }) {
  return (
    <div class={muted ? "fr-eyebrow muted" : "fr-eyebrow"}>
      {dot && <span class={pulse ? "fr-dot pulse" : "fr-dot"} aria-hidden="true" />}
      {children}
    </div>
  );
}

export function Check() {
  return (
    <svg class="fr-check" viewBox="0 0 54 54" aria-hidden="true">
      <polyline points="17,28 24,35 38,20" fill="none" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

/** Enter and Escape belong to the step, except where the focused control has its own use for them. */
function ownsKey(event: KeyboardEvent): boolean {
  const target = event.target;
  if (!(target instanceof HTMLElement)) return false;
  if (target.closest("input, textarea, select, [contenteditable]:not([contenteditable='false'])")) return true;
  return event.key === "Enter" && target.closest("button, a, [role='radio']") !== null;
}

export interface FrameProps {
  label: string;
  /** The step's place on the rail; null shows no rail. */
  rail: number | null;
  /** The rail's labels, when they are not onboarding's own. */
  steps?: readonly string[];
  full?: boolean;
  art?: ComponentChildren;
  footer?: ComponentChildren;
  onEnter?: () => void;
  onEscape?: () => void;
  children: ComponentChildren;
}

/** The frame every onboarding screen shares: title bar with the rail, the column, the art and the footer. */
export function OnboardingFrame({ label, rail, steps = k_rail_labels, full = false, art, footer, onEnter, onEscape, children }: FrameProps) {
  const core = useCore();
  const keys = useRef({ onEnter, onEscape });
  keys.current = { onEnter, onEscape };

  useEffect(() => {
    document.title = label;
    core.invoke("setWindowTitle", { title: label }).catch(() => {});
  }, [label]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.key !== "Enter" && event.key !== "Escape") || event.defaultPrevented || ownsKey(event)) return;
      const run = event.key === "Enter" ? keys.current.onEnter : keys.current.onEscape;
      if (run === undefined) return;
      event.preventDefault();
      run();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const drag = (event: MouseEvent) => {
    if (event.button === 0) core.invoke("startDragging").catch(() => {});
  };

  return (
    <div class={full ? "fr fr-full" : "fr"}>
      <div class="fr-titlebar" onMouseDown={drag}>
        {rail !== null && (
          <ol class="fr-steps" aria-label={`Step ${rail + 1} of ${steps.length}, ${steps[rail]}`}>
            {steps.map((text, index) => (
              <li
                key={text}
                class={index < rail ? "fr-step done" : index === rail ? "fr-step current" : "fr-step"}
                aria-current={index === rail ? "step" : undefined}
              >
                {text}
              </li>
            ))}
          </ol>
        )}
      </div>
      <div class="fr-body">
        <main class="fr-col">
          {children}
          {footer !== undefined && <div class="fr-foot">{footer}</div>}
        </main>
        {art !== undefined && (
          <aside class="fr-art" aria-hidden="true">
            {art}
          </aside>
        )}
      </div>
    </div>
  );
}

/** The empty frame shown until the status and the first step are known. */
export function BusyFrame() {
  return (
    <div class="fr" aria-busy="true">
      <div class="fr-titlebar" />
      <div class="fr-body">
        <main class="fr-col" />
      </div>
    </div>
  );
}
