import { useEffect, useState } from "preact/hooks";
import type { MeetingSetupStatus } from "../core/catalogue";
import { useCore } from "../core/context";
import { logError } from "../log";
import { Select, SettingRow, SwitchControl } from "../settings/controls";
import { k_languages } from "../settings/languages";
import { setMeetingOption } from "./data";
import { isFeatureAbsent } from "./model";

interface MeetingOptions {
  notesLanguage: string;
  echoRule: boolean;
  callSuggest: boolean;
  callNever: string[];
  callApps: string[];
}

const strings = (value: unknown): string[] => {
  const list = typeof value === "string" ? value.split(",") : Array.isArray(value) ? value : [];
  return list.filter((item): item is string => typeof item === "string").map((item) => item.trim()).filter((item) => item !== "");
};

/** The card's options, or null when the meetings feature is off or this core does not list call apps. */
export function meetingOptions(status: MeetingSetupStatus | null): MeetingOptions | null {
  if (status === null || status.enabled !== true || status.call_apps === undefined || status.call_apps === null) return null;
  return {
    notesLanguage: typeof status.notes_language === "string" ? status.notes_language : "",
    echoRule: status.echo_rule !== false,
    callSuggest: status.call_suggest !== false,
    callNever: strings(status.call_never),
    callApps: strings(status.call_apps),
  };
}

const k_notes_languages = [{ value: "", label: "Same as the meeting" }, ...k_languages.map(({ code, name }) => ({ value: code, label: name }))];

interface SwitchRow {
  key: string;
  field: "echoRule" | "callSuggest";
  label: string;
  description: string;
}

const k_switch_rows: readonly SwitchRow[] = [
  {
    key: "echo_rule",
    field: "echoRule",
    label: "Leave out what my speakers play",
    description:
      "On a call without headphones your microphone also hears the other side. Vesk then leaves their words out of your part of the transcript. It compares only how loud your microphone and the call are; it does not recognise anyone. Meetings in the room are not affected.",
  },
  {
    key: "call_suggest",
    field: "callSuggest",
    label: "Suggest taking notes when a call starts",
    description:
      "When a call app starts using your microphone, the pill asks whether to take notes, and asks again to stop when the call ends. Vesk never starts by itself; it stops by itself after 3 minutes with nobody heard. It only sees which app uses the microphone, never the audio.",
  },
];

/** The meetings options of the settings screen; each change shows at once and is saved by its own command. */
export function MeetingSettingsCard() {
  const core = useCore();
  const [options, setOptions] = useState<MeetingOptions | null>(null);
  useEffect(() => {
    let mounted = true;
    core.invoke("meetingSetupStatus").then(
      (status) => mounted && setOptions(meetingOptions(status)),
      (error: unknown) => {
        if (!isFeatureAbsent(error)) logError(`[meetings] setup status failed: ${String(error)}`);
      },
    );
    return () => {
      mounted = false;
    };
  }, [core]);
  if (options === null) return null;

  const change = (patch: Partial<MeetingOptions>) => setOptions({ ...options, ...patch });
  const toggleNever = (app: string) => {
    const never = options.callNever.includes(app) ? options.callNever.filter((other) => other !== app) : [...options.callNever, app];
    change({ callNever: never });
    void setMeetingOption(core, "call_never", never.join(","));
  };

  return (
    <section class="vesk-settings-card mt" aria-label="Meetings">
      <h3 class="vesk-card-heading">Meetings</h3>
      <SettingRow label="Notes language" description="The meeting's language by default (English for Hindi + English).">
        <Select
          label="Notes language"
          value={options.notesLanguage}
          options={k_notes_languages}
          onChange={(language) => {
            change({ notesLanguage: language });
            core
              .invoke("meetingSetNotesLanguage", { language })
              .catch((error: unknown) => logError(`[meetings] saving the notes language failed: ${String(error)}`));
          }}
        />
      </SettingRow>
      {k_switch_rows.map((row) => (
        <SettingRow key={row.key} label={row.label} description={row.description}>
          <SwitchControl
            label={row.label}
            checked={options[row.field]}
            onChange={(on) => {
              change({ [row.field]: on });
              void setMeetingOption(core, row.key, String(on));
            }}
          />
        </SettingRow>
      ))}
      {options.callSuggest && (
        <div class="vesk-setting-row">
          <div class="vesk-setting-text">
            <div class="vesk-setting-label">Never ask for:</div>
          </div>
          <div class="vesk-setting-control vesk-chips">
            {options.callApps.map((app) => (
              <button
                key={app}
                type="button"
                role="checkbox"
                class="vesk-chip"
                aria-checked={options.callNever.includes(app)}
                aria-label={`Never ask for ${app}`}
                onClick={() => toggleNever(app)}
              >
                {app}
              </button>
            ))}
          </div>
        </div>
      )}
    </section>
  );
}
