import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Option } from "./texts";

export interface SettingRowProps {
  label: string;
  description?: ComponentChildren;
  children?: ComponentChildren;
}

/** A label with an optional description under it and its control on the right. */
export function SettingRow({ label, description, children }: SettingRowProps) {
  return (
    <div class="vesk-setting-row">
      <div class="vesk-setting-text">
        <div class="vesk-setting-label">{label}</div>
        {description !== undefined && <div class="vesk-setting-description">{description}</div>}
      </div>
      <div class="vesk-setting-control">{children}</div>
    </div>
  );
}

export interface SwitchControlProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

export function SwitchControl({ label, checked, onChange }: SwitchControlProps) {
  return (
    <button
      type="button"
      role="switch"
      class="vesk-switch"
      aria-checked={checked}
      aria-label={label}
      onClick={() => onChange(!checked)}
    >
      <span class="vesk-switch-knob" />
    </button>
  );
}

export interface SegmentedProps<T extends string> {
  label: string;
  value: T;
  choices: ReadonlyArray<{ value: T; label: string }>;
  onChange: (value: T) => void;
  upper?: boolean;
  /** Classes of the group and of each position, for a screen with a look of its own. */
  classes?: { group: string; item: string };
}

/** A switch of two or three named positions. */
export function Segmented<T extends string>({ label, value, choices, onChange, upper = false, classes }: SegmentedProps<T>) {
  return (
    <div class={classes?.group ?? `vesk-segmented${upper ? " is-upper" : ""}`} role="radiogroup" aria-label={label}>
      {choices.map((choice) => (
        <button
          key={choice.value}
          type="button"
          role="radio"
          class={classes?.item ?? "vesk-segment"}
          aria-checked={choice.value === value}
          onClick={() => onChange(choice.value)}
        >
          {choice.label}
        </button>
      ))}
    </div>
  );
}

export const k_select_placeholder = "Select...";

export interface SelectProps {
  label: string;
  value: string | null;
  options: readonly Option[];
  placeholder?: string;
  onChange: (value: string) => void;
}

/** A button showing the chosen option with a drop-down list; a click outside or Escape closes the list. */
export function Select({ label, value, options, placeholder, onChange }: SelectProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const chosen = value === null ? undefined : options.find((option) => option.value === value);

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  useEffect(() => {
    if (open) root.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.scrollIntoView({ block: "nearest" });
  }, [open]);

  return (
    <div
      class="vesk-select"
      ref={root}
      onKeyDown={(event) => {
        if (open && event.key === "Escape") {
          // Handled here, so the screen around it does not close as well.
          event.preventDefault();
          setOpen(false);
        }
      }}
    >
      <button
        type="button"
        class="vesk-select-button"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <span class={chosen === undefined ? "vesk-select-placeholder" : undefined}>
          {chosen?.label ?? placeholder ?? k_select_placeholder}
        </span>
      </button>
      {open && (
        <div class="vesk-select-list" role="listbox" aria-label={label}>
          {options.map((option) => (
            <button
              key={option.value}
              type="button"
              role="option"
              class="vesk-select-option"
              aria-selected={option.value === value}
              onClick={() => {
                setOpen(false);
                onChange(option.value);
              }}
            >
              {option.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
