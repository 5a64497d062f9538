import type { Core } from "../core/channel";
import { classifyDictationError } from "./dictationErrors";
import type { Scheduler, TimerHandle } from "./scheduler";
import { quotaLifted } from "./shell";

export type DictationStatus = "idle" | "starting" | "recording" | "processing" | "error";

export const k_error_reset_ms = 3_000;
export const k_quota_check_ms = 60_000;
export const k_auto_stopped = "Recording auto-stopped (10 min limit)";

export type StatusCore = Pick<Core, "invoke">;

/**
 * The dictation status of the header and the footer's error and warning texts,
 * driven by the core's dictation events. While the error is a used-up quota the
 * account is asked again every 60 seconds, and the error goes once words are back.
 */
export class DictationStatusModel {
  private current: DictationStatus = "idle";
  private error = "";
  private warning = "";
  private resetTimer: TimerHandle | undefined;
  private quotaTimer: TimerHandle | undefined;
  private readonly listeners = new Set<() => void>();
  private disposed = false;

  constructor(
    private readonly core: StatusCore,
    private readonly scheduler: Scheduler,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get status(): DictationStatus {
    return this.current;
  }
  get errorText(): string {
    return this.error;
  }
  get warningText(): string {
    return this.warning;
  }
  get quotaError(): boolean {
    return this.error !== "" && classifyDictationError(this.error) === "quota";
  }

  recordingStarted(): void {
    this.setError("");
    this.setStatus("recording");
  }

  recordingProcessing(): void {
    this.setStatus("processing");
  }

  /** Answers whether the finished text is worth a history fetch. */
  transcriptionComplete(text: unknown): boolean {
    this.setStatus("idle");
    return typeof text === "string" && text.trim() !== "";
  }

  transcriptionSilenced(): void {
    this.setStatus("idle");
  }

  recordingError(message: unknown): void {
    this.setError(typeof message === "string" ? message : String(message ?? ""));
    this.setStatus("error");
    // The status goes back to idle; the text stays for the footer.
    this.resetTimer = this.scheduler.after(k_error_reset_ms, () => {
      this.resetTimer = undefined;
      this.setStatus("idle");
    });
  }

  recordingAutoStopped(): void {
    this.warning = k_auto_stopped;
    this.changed();
  }

  /** "main-window-opened": re-check the account while a quota error shows. */
  windowOpened(): void {
    if (this.quotaError) void this.checkQuota();
  }

  async checkQuota(): Promise<void> {
    let account: unknown;
    try {
      account = await this.core.invoke("getAccountInfo");
    } catch {
      return;
    }
    if (this.disposed || !this.quotaError) return;
    if (quotaLifted(account)) this.setError("");
  }

  dispose(): void {
    this.disposed = true;
    this.scheduler.cancel(this.resetTimer);
    this.scheduler.cancel(this.quotaTimer);
    this.listeners.clear();
  }

  private setStatus(status: DictationStatus): void {
    this.scheduler.cancel(this.resetTimer);
    this.resetTimer = undefined;
    this.current = status;
    this.changed();
  }

  private setError(text: string): void {
    this.error = text;
    const quota = this.quotaError;
    if (quota && this.quotaTimer === undefined) {
      this.quotaTimer = this.scheduler.every(k_quota_check_ms, () => void this.checkQuota());
    } else if (!quota && this.quotaTimer !== undefined) {
      this.scheduler.cancel(this.quotaTimer);
      this.quotaTimer = undefined;
    }
    this.changed();
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
