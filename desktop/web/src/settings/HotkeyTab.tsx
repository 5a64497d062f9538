import { useEffect } from "preact/hooks";
import { KeyCap } from "../history/Footer";
import { comboLabel, hotkeyLabel } from "../main/labels";
import { Segmented, Select, SettingRow } from "./controls";
import { k_combo_slots, useComboCapture, useHotkeyCapture } from "./hooks";
import type { TabProps } from "./tabs";

const k_hotkey_choices = ["RightOption", "LeftOption", "RightCommand", "LeftCommand", "RightControl", "LeftControl", "Fn"];
const k_fallback_hotkey = "RightOption";
const k_pressing = "Press…";

const k_trigger_choices = [
  { value: "push_to_talk", label: "Hold" },
  { value: "toggle", label: "Tap" },
] as const;

type Trigger = (typeof k_trigger_choices)[number]["value"];

function ShortcutsCard({ record, scheduler, onCaptureChange }: Pick<TabProps, "record" | "scheduler" | "onCaptureChange">) {
  const { combos, slot, start } = useComboCapture(record, scheduler);
  useEffect(() => onCaptureChange("combo", slot !== null), [slot]);
  return (
    <section class="vesk-settings-card" aria-label="Customizable shortcuts">
      <h3 class="vesk-card-heading">Customizable shortcuts</h3>
      {k_combo_slots.map(({ name, label }) => (
        <div key={name} class="vesk-shortcut">
          <span class="vesk-shortcut-label">{label}</span>
          <KeyCap label={slot === name ? k_pressing : comboLabel(combos[name])} />
          <button
            type="button"
            class={`vesk-btn${slot === name ? " is-capturing" : ""}`}
            aria-label={`Capture ${label}`}
            disabled={slot !== null}
            onClick={() => start(name)}
          >
            {slot === name ? k_pressing : "Capture"}
          </button>
        </div>
      ))}
      <p class="vesk-card-note">
        {"Press the desired combo while Capture is active. Modifiers (Ctrl Alt Shift Super) plus a key."}
      </p>
    </section>
  );
}

export function HotkeyTab({ config, record, scheduler, onCaptureChange }: TabProps) {
  const capture = useHotkeyCapture(record, scheduler);
  useEffect(() => onCaptureChange("hotkey", capture.capturing), [capture.capturing]);
  const stored = typeof config.hotkey === "string" ? config.hotkey : k_fallback_hotkey;
  const shown = k_hotkey_choices.includes(stored) ? stored : k_fallback_hotkey;
  const trigger: Trigger = config.recording_mode === "toggle" ? "toggle" : "push_to_talk";
  return (
    <div class="vesk-settings-rows">
      <SettingRow label="Global Hotkey">
        <div class="vesk-hotkey-control">
          <Select
            label="Global Hotkey"
            value={shown}
            options={k_hotkey_choices.map((name) => ({ value: name, label: hotkeyLabel(name) }))}
            onChange={capture.choose}
          />
          <button
            type="button"
            class={`vesk-btn${capture.capturing ? " is-capturing" : ""}`}
            disabled={capture.capturing}
            onClick={capture.start}
          >
            {capture.capturing ? k_pressing : "Capture"}
          </button>
        </div>
      </SettingRow>
      <SettingRow label="Trigger" description="Hold = press and hold; release to send. Tap = press once to start, again to stop.">
        <Segmented
          label="Trigger"
          value={trigger}
          choices={k_trigger_choices}
          onChange={(mode) => record.edit({ recording_mode: mode })}
        />
      </SettingRow>
      <ShortcutsCard record={record} scheduler={scheduler} onCaptureChange={onCaptureChange} />
      <section class="vesk-settings-card" aria-label="Fixed shortcuts">
        <h3 class="vesk-card-heading">Fixed shortcuts</h3>
        <div class="vesk-shortcut">
          <span class="vesk-shortcut-label">{trigger === "toggle" ? "Tap to dictate" : "Hold to dictate"}</span>
          <KeyCap label={hotkeyLabel(shown)} />
        </div>
        <div class="vesk-shortcut">
          <span class="vesk-shortcut-label">Cancel recording</span>
          <KeyCap label="ESC" />
        </div>
      </section>
    </div>
  );
}
