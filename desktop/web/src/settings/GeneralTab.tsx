import { useState } from "preact/hooks";
import { useCore } from "../core/context";
import { MeetingSettingsCard } from "../meetings/MeetingSettingsCard";
import { PastParticipantsCard } from "../meetings/PastParticipantsCard";
import { useCoreAnswer, useCoreEvents } from "../main/hooks/core";
import { k_menu_pairs } from "../panels/pairs";
import { applyTheme, k_default_theme, parseTheme, type Theme } from "../theme";
import { Segmented, Select, SettingRow, SwitchControl } from "./controls";
import { useMicrophones } from "./hooks";
import { k_languages, k_translation_languages, languageName } from "./languages";
import type { ConfigPatch, ConfigRecord } from "./record";
import type { TabProps } from "./tabs";
import {
  fallbackLine,
  joinSpokenLanguages,
  k_auto_language,
  k_max_spoken_languages,
  microphoneOptions,
  pairAfterChoice,
  parseSpokenLanguages,
  spokenLanguagesNote,
  translationNote,
  type Option,
  type TranslationPair,
} from "./texts";

const k_default_volume = 70;

const text = (config: ConfigRecord, key: string, fallback = ""): string =>
  typeof config[key] === "string" ? (config[key] as string) : fallback;

const flag = (config: ConfigRecord, key: string, fallback: boolean): boolean =>
  typeof config[key] === "boolean" ? (config[key] as boolean) : fallback;

interface ToggleRow {
  key: keyof ConfigPatch & string;
  label: string;
  description?: string;
  fallback: boolean;
}

function Toggle({ row, config, edit }: { row: ToggleRow; config: ConfigRecord; edit: (patch: ConfigPatch) => void }) {
  return (
    <SettingRow label={row.label} description={row.description}>
      <SwitchControl
        label={row.label}
        checked={flag(config, row.key, row.fallback)}
        onChange={(checked) => edit({ [row.key]: checked })}
      />
    </SettingRow>
  );
}

function languageOptions(current: string): Option[] {
  const options = [{ value: k_auto_language, label: "Auto-detect" }, ...k_languages.map(({ code, name }) => ({ value: code, label: name }))];
  // A stored code without an entry still shows, as itself.
  if (!options.some((option) => option.value === current)) options.push({ value: current, label: languageName(current) });
  return options;
}

function SpokenLanguages({ config, edit }: { config: ConfigRecord; edit: (patch: ConfigPatch) => void }) {
  const spoken = parseSpokenLanguages(config.languages);
  const write = (codes: readonly string[]) => edit({ languages: joinSpokenLanguages(codes) });
  return (
    <SettingRow label="Languages you speak" description={spokenLanguagesNote(text(config, "language", k_auto_language), spoken)}>
      <div class="vesk-chips">
        {spoken.map((code) => (
          <button
            key={code}
            type="button"
            class="vesk-chip"
            aria-label={`Remove ${languageName(code)}`}
            onClick={() => write(spoken.filter((other) => other !== code))}
          >
            {`${languageName(code)} ×`}
          </button>
        ))}
        {spoken.length < k_max_spoken_languages && (
          <Select
            label="Add a language you speak"
            value={null}
            placeholder="Add…"
            options={k_languages.filter(({ code }) => !spoken.includes(code)).map(({ code, name }) => ({ value: code, label: name }))}
            onChange={(code) => write([...spoken, code])}
          />
        )}
      </div>
    </SettingRow>
  );
}

function AudioCard({ scheduler }: Pick<TabProps, "scheduler">) {
  const microphones = useMicrophones(scheduler);
  const { devices, status } = microphones;
  const fallback = fallbackLine(devices, status);
  return (
    <section class="vesk-settings-card" aria-label="Audio">
      <h3 class="vesk-card-heading">Audio</h3>
      <SettingRow label="Microphone" description="For dictation and for your side of a meeting.">
        <Select
          label="Microphone"
          value={status.chosen ?? ""}
          options={microphoneOptions(devices, status.chosen)}
          onChange={(id) => microphones.choose(id === "" ? null : id)}
        />
      </SettingRow>
      {fallback !== null && (
        <p class="vesk-settings-status" role="status">
          {fallback}
        </p>
      )}
    </section>
  );
}

function TranslationCard({ config, record }: Pick<TabProps, "config" | "record">) {
  const core = useCore();
  const current: TranslationPair = { from: text(config, "translate_from"), to: text(config, "translate_to") };
  const choose = async (pair: TranslationPair) => {
    await core.invoke("setTranslateMode", { from: pair.from, to: pair.to });
    record.stored({ translate_from: pair.from, translate_to: pair.to });
  };
  const isCurrent = (from: string, to: string) =>
    from === "" ? current.from === "" : current.from === from && current.to === to;
  const languages = k_translation_languages.map((name) => ({ value: name, label: name }));
  return (
    <section class="vesk-settings-card" aria-label="Translation">
      <h3 class="vesk-card-heading">Translation</h3>
      <p class="vesk-card-note">{translationNote()}</p>
      <div class="vesk-pair-buttons">
        {k_menu_pairs.map((pair) => (
          <button
            key={pair.label}
            type="button"
            class="vesk-pair-button"
            aria-pressed={isCurrent(pair.from, pair.to)}
            onClick={() => void choose({ from: pair.from, to: pair.to })}
          >
            {pair.label.toUpperCase()}
          </button>
        ))}
      </div>
      <div class="vesk-pair-custom">
        <span>Custom:</span>
        <Select
          label="Translate from"
          value={current.from}
          options={languages}
          onChange={(language) => void choose(pairAfterChoice(current, "from", language))}
        />
        <span aria-hidden="true">→</span>
        <Select
          label="Translate to"
          value={current.to}
          options={languages}
          onChange={(language) => void choose(pairAfterChoice(current, "to", language))}
        />
      </div>
    </section>
  );
}

function LaunchAtLogin() {
  const core = useCore();
  const [enabled, setEnabled] = useState(false);
  useCoreAnswer("getAutostart", (answer) => setEnabled(answer === true));
  return (
    <SettingRow label="Launch at Login">
      <SwitchControl
        label="Launch at Login"
        checked={enabled}
        onChange={(next) =>
          core.invoke("setAutostart", { enabled: next }).then(
            () => setEnabled(next),
            () => {},
          )
        }
      />
    </SettingRow>
  );
}

const k_theme_choices: ReadonlyArray<{ value: Theme; label: string }> = [
  { value: "day", label: "Day" },
  { value: "night", label: "Night" },
  { value: "auto", label: "Auto" },
];

function Appearance() {
  const core = useCore();
  const [theme, setTheme] = useState<Theme>(k_default_theme);
  const follow = (value: unknown) => {
    const parsed = parseTheme(value);
    if (parsed !== undefined) setTheme(parsed);
  };
  useCoreAnswer("getTheme", follow);
  useCoreEvents({ themeChanged: follow }, []);
  return (
    <SettingRow label="Appearance" description="Day = paper. Night = void.">
      <Segmented
        label="Appearance"
        value={theme}
        choices={k_theme_choices}
        upper
        onChange={(next) => {
          setTheme(next);
          applyTheme(document.documentElement, next);
          core.invoke("setTheme", { theme: next }).catch(() => {});
        }}
      />
    </SettingRow>
  );
}

function ErrorReports({ config, edit }: { config: ConfigRecord; edit: (patch: ConfigPatch) => void }) {
  const [effective, setEffective] = useState(false);
  useCoreAnswer("errorReports", (answer) => setEffective(answer === true));
  const label = "Send error reports";
  return (
    <SettingRow
      label={label}
      description="When something goes wrong, Vesk sends us what failed, the app version, your system and the last lines of its log, with keys, emails and quoted text removed. Never what you say, audio or your clipboard. Kept 30 days."
    >
      <SwitchControl label={label} checked={flag(config, "error_reports", effective)} onChange={(checked) => edit({ error_reports: checked })} />
    </SettingRow>
  );
}

const k_sound_effects: ToggleRow = {
  key: "audio_feedback",
  label: "Sound Effects",
  description: "Soft cues on start, stop, done and errors",
  fallback: true,
};

const k_capture_rows: readonly ToggleRow[] = [
  {
    key: "mic_always_on",
    label: "Always-on microphone",
    description:
      "ON: catches your first word reliably. The mic indicator stays lit while Vesk is running. OFF: indicator goes dark between dictations; the first ~150 ms of speech may be clipped.",
    fallback: false,
  },
  {
    key: "mute_speaker_during_dictation",
    label: "Mute speakers while dictating",
    description:
      "ON (default): mutes the system speaker the moment you press the hotkey and restores it the moment you release. Stops music, call audio, and notifications from bleeding into the mic so Whisper doesn't transcribe them alongside your voice. No effect on outputs that can't be muted (some HDMI outputs).",
    fallback: true,
  },
  { key: "auto_cleanup", label: "AI Cleanup", description: "Fix grammar and punctuation", fallback: true },
];

const k_sharing_rows: readonly ToggleRow[] = [
  {
    key: "usage_counts",
    label: "Share usage counts",
    description:
      "Two counts that help us improve the first run: that you signed in, and roughly how long your first dictation into another app took. Never text, audio or app names.",
    fallback: true,
  },
  {
    key: "share_recordings",
    label: "Share recordings to improve Vesk",
    description:
      "While Vesk is in testing, your recordings (also ones already on this computer) and their text go to us to improve accuracy, kept 90 days. Off: nothing is sent.",
    fallback: true,
  },
];

export function GeneralTab({ config, record, scheduler }: TabProps) {
  const edit = (patch: ConfigPatch) => record.edit(patch);
  const language = text(config, "language", k_auto_language);
  const volume = typeof config.sound_volume === "number" ? config.sound_volume : k_default_volume;
  return (
    <div class="vesk-settings-rows">
      <SettingRow label="Language" description="The language you dictate in.">
        <Select label="Language" value={language} options={languageOptions(language)} onChange={(code) => edit({ language: code })} />
      </SettingRow>
      <SpokenLanguages config={config} edit={edit} />
      <AudioCard scheduler={scheduler} />
      <TranslationCard config={config} record={record} />
      <LaunchAtLogin />
      <Toggle row={k_sound_effects} config={config} edit={edit} />
      {flag(config, "audio_feedback", true) && (
        <SettingRow label="Sound volume">
          <input
            type="range"
            class="vesk-range"
            aria-label="Sound volume"
            min={0}
            max={100}
            step={5}
            value={volume}
            onInput={(event) => edit({ sound_volume: Number(event.currentTarget.value) })}
          />
        </SettingRow>
      )}
      {k_capture_rows.map((row) => (
        <Toggle key={row.key} row={row} config={config} edit={edit} />
      ))}
      <Appearance />
      {k_sharing_rows.map((row) => (
        <Toggle key={row.key} row={row} config={config} edit={edit} />
      ))}
      <ErrorReports config={config} edit={edit} />
      <MeetingSettingsCard />
      <PastParticipantsCard />
    </div>
  );
}
