import type { Core } from "../core/channel";
import type { Scheduler, TimerHandle } from "../main/scheduler";

/** The user settings record as get_config gives it: the keys of the core's AppConfig. */
export type ConfigRecord = Readonly<Record<string, unknown>>;

/** The keys the screen itself writes through update_config. */
export interface ConfigPatch {
  language?: string;
  languages?: string;
  audio_feedback?: boolean;
  sound_volume?: number;
  mic_always_on?: boolean;
  mute_speaker_during_dictation?: boolean;
  auto_cleanup?: boolean;
  usage_counts?: boolean;
  share_recordings?: boolean;
  error_reports?: boolean;
  recording_mode?: string;
}

/** Keys that a command of their own has already stored: shown, never saved from here. */
export type StoredPatch = Readonly<Record<string, unknown>>;

export const k_save_delay_ms = 300;

// Sign-in owns these; the screen must never send them back, whatever it holds.
const k_session_keys: ReadonlySet<string> = new Set(["api_key", "groq_api_key"]);

export interface SettingsRecordOptions {
  core: Pick<Core, "invoke">;
  scheduler: Scheduler;
  /** Where a failed save goes; by default it becomes an unhandled rejection for the page's global handler. */
  reportFailure?: (error: unknown) => void;
}

function isRecord(value: unknown): value is ConfigRecord {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/**
 * The settings record on screen and its saving. Other windows, the tray and the
 * screen's own commands change keys while the screen is open, so a save never
 * sends a whole record: it sends only the keys the user changed since the last
 * save, and the core lays them over the record as stored at that moment.
 */
export class SettingsRecord {
  private readonly core: Pick<Core, "invoke">;
  private readonly scheduler: Scheduler;
  private readonly reportFailure: (error: unknown) => void;
  private readonly listeners = new Set<() => void>();
  private shown: ConfigRecord | null = null;
  private readonly changed = new Set<string>();
  private saveTimer: TimerHandle | undefined;
  private saving: Promise<void> = Promise.resolve();
  private loads = 0;

  constructor(options: SettingsRecordOptions) {
    this.core = options.core;
    this.scheduler = options.scheduler;
    // A rejection nobody handles reaches the page's global handler, which logs it.
    this.reportFailure = options.reportFailure ?? ((error) => void Promise.reject(error));
  }

  /** None until get_config first answered. */
  get config(): ConfigRecord | null {
    return this.shown;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Reads the stored record; edits not yet saved stay on top of it. A failure keeps what is shown. */
  async load(): Promise<void> {
    const load = ++this.loads;
    let fresh: unknown;
    try {
      fresh = await this.core.invoke("getConfig");
    } catch {
      return;
    }
    // An older answer must not replace a newer one.
    if (load !== this.loads || !isRecord(fresh)) return;
    this.show(this.overlay(fresh, this.changed));
  }

  /** A change by the user: shown at once and saved 300 ms after the last one. */
  edit(patch: ConfigPatch): void {
    if (this.shown === null) return;
    const entries = Object.entries(patch).filter(([key]) => !k_session_keys.has(key));
    if (entries.length === 0) return;
    for (const [key] of entries) this.changed.add(key);
    this.show({ ...this.shown, ...Object.fromEntries(entries) });
    this.scheduler.cancel(this.saveTimer);
    this.saveTimer = this.scheduler.after(k_save_delay_ms, () => {
      this.saveTimer = undefined;
      void this.save();
    });
  }

  /** Keys a command has just stored itself: shown, and no older edit of them is saved over them. */
  stored(patch: StoredPatch): void {
    for (const key of Object.keys(patch)) this.changed.delete(key);
    if (this.shown !== null) this.show({ ...this.shown, ...patch });
  }

  /** Saves what is pending now instead of waiting; the screen calls it when it goes. */
  flush(): Promise<void> {
    if (this.saveTimer === undefined) return this.saving;
    this.scheduler.cancel(this.saveTimer);
    this.saveTimer = undefined;
    return this.save();
  }

  private save(): Promise<void> {
    const run = this.saving.then(() => this.writeChanges());
    this.saving = run.catch((error: unknown) => this.reportFailure(error));
    return this.saving;
  }

  private async writeChanges(): Promise<void> {
    if (this.changed.size === 0 || this.shown === null) return;
    // Edits made while the save is on its way travel in the next one.
    const keys = new Set(this.changed);
    this.changed.clear();
    const changes: Record<string, unknown> = {};
    for (const key of keys) if (Object.hasOwn(this.shown, key)) changes[key] = this.shown[key];
    let stored: unknown;
    try {
      stored = await this.core.invoke("updateConfig", { changes });
    } catch (error) {
      for (const key of keys) this.changed.add(key);
      throw error;
    }
    // The record as stored now, later edits on top of it.
    if (isRecord(stored)) this.show(this.overlay(stored, this.changed));
  }

  /** `base` with the shown values of `keys` laid over it. */
  private overlay(base: ConfigRecord, keys: ReadonlySet<string>): ConfigRecord {
    const out: Record<string, unknown> = { ...base };
    if (this.shown !== null) {
      for (const key of keys) if (Object.hasOwn(this.shown, key)) out[key] = this.shown[key];
    }
    return out;
  }

  private show(config: ConfigRecord): void {
    this.shown = config;
    for (const listener of this.listeners) listener();
  }

  /** Cancels nothing: a pending save is flushed, so an edit right before leaving is kept. */
  dispose(): void {
    void this.flush();
    this.listeners.clear();
  }
}
