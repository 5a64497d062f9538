// The recording pill's display state. The core knows only idle, recording and
// processing; every other state is the pill's own and lasts until the one state
// timer runs out, the user clicks, or a newer event replaces it. Nothing here
// touches the DOM: the component renders `view()` and forwards events and clicks.

import { classifyDictationError, textWasCopied, type DictationErrorKind } from "../main/dictationErrors";
import { recordingModeWatch, type CoreAccess } from "../main/recordingMode";
import { barHeights, emptyRing, k_bar_count, k_bar_min_px, levelValue, pushLevel } from "./meter";
import {
  countWords,
  meetingLanguageCycle,
  nextInCycle,
  parseCallOffer,
  translateLabelFromEvent,
  translatePairLabel,
  type CallOffer,
  type PillStatus,
} from "./texts";

export const k_timing = {
  done_ms: 1200,
  paste_wait_ms: 3000,
  error_ms: 2500,
  paste_error_ms: 6000,
  rewritten_ms: 8000,
  unchanged_ms: 2500,
  too_short_ms: 1600,
  dots_delay_ms: 400,
  call_offer_ms: 20000,
  processing_grace_ms: 300,
  slow_poll_ms: 2000,
  fast_poll_ms: 150,
  repaint_delays_ms: [150, 300],
  tick_ms: 1000,
} as const;

export const k_cmd = {
  get_pill_state: "get_pill_state",
  get_hotkey: "get_hotkey",
  get_language: "get_language",
  get_translate_mode: "get_translate_mode",
  set_overlay_compact: "set_overlay_compact",
  overlay_repaint: "overlay_repaint",
  stop_and_transcribe: "stop_and_transcribe",
  undo_rewrite: "undo_rewrite",
  show_main_window_cmd: "show_main_window_cmd",
  show_translate_menu: "show_translate_menu",
  meeting_setup_status: "meeting_setup_status",
  meeting_set_language: "meeting_set_language",
  meeting_stop: "meeting_stop",
  set_audio_input: "set_audio_input",
} as const;

export const k_meeting_start_request = "meeting-start-request";
export const k_fast_poll_signal = "recording-fast-poll";
export const k_slow_poll_signal = "recording-slow-poll";

// Errors the user has to act on: no timer takes them away.
const k_sticky_kinds: ReadonlySet<string> = new Set(["network", "timeout", "quota", "access"]);
// States the poll never overrides; they end by their own timer, a click or a newer event.
const k_poll_keeps: ReadonlySet<PillStatus> = new Set(["error", "done", "rewritten", "unchanged", "too-short", "call"]);
const k_core_states: ReadonlySet<string> = new Set(["idle", "recording", "processing"]);

export type OfferAction = "take notes" | "not now" | "switch mic" | "unheard ok" | "stop notes" | "keep recording";

export interface MeetingLanguage {
  value: string;
  cycle: string[];
}

export interface PillView {
  status: PillStatus;
  hovered: boolean;
  near: boolean;
  toggleMode: boolean;
  noSound: boolean;
  errorKind: DictationErrorKind;
  wordCount: number;
  pasted: boolean;
  shownOffer: CallOffer | undefined;
  meetingLanguage: MeetingLanguage | undefined;
  elapsedMs: number;
  translateLabel: string | undefined;
  hotkey: string;
  language: string;
  showDots: boolean;
}

type Handle = unknown;

export interface Scheduler {
  /** Monotonic milliseconds. */
  now(): number;
  setTimeout(fn: () => void, ms: number): Handle;
  clearTimeout(handle: Handle): void;
  setInterval(fn: () => void, ms: number): Handle;
  clearInterval(handle: Handle): void;
}

export interface PillPorts {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload: unknown): Promise<void>;
  /** Info level of the core's log. */
  log(message: string): void;
  scheduler: Scheduler;
  /** The page's own window: the poll-speed signals travel on it and nowhere else. */
  signals: EventTarget;
}

export type MeterSink = (heights: number[]) => void;

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class PillMachine {
  private status: PillStatus = "idle";
  private hovered = false;
  private near = false;
  private toggleMode = false;
  private noSound = false;
  private errorKind: DictationErrorKind = "silent";
  private wordCount = 0;
  private pasted = true;
  private awaitingPaste = false;
  private pendingOffer: CallOffer | undefined;
  private shownOffer: CallOffer | undefined;
  private meetingLanguage: MeetingLanguage | undefined;
  private recordingStartedAt: number | undefined;
  private now: number;
  private translateLabel: string | undefined;
  private hotkey = "RightCommand";
  private language = "auto";
  private processingGraceUntil = 0;
  private showDots = false;
  private ring = emptyRing();

  private stateTimer: Handle | undefined;
  private pasteWaitTimer: Handle | undefined;
  private dotsTimer: Handle | undefined;
  private repaintTimers: Handle[] = [];
  private tickTimer: Handle | undefined;
  private pollTimer: Handle | undefined;
  // Answers of meeting_setup_status for an offer that is no longer shown are dropped.
  private offerGeneration = 0;

  private stopped = false;
  private readonly unlisteners: Array<() => void> = [];
  private readonly listeners = new Set<() => void>();
  private meterSink: MeterSink | undefined;

  constructor(private readonly ports: PillPorts) {
    this.now = ports.scheduler.now();
  }

  /** Subscribes to the core's events, starts the slow poll and reads the settings once. */
  start(): void {
    const { ports } = this;
    ports.log("[overlay] mounted, subscribing to events");
    for (const [event, handler] of Object.entries(this.handlers)) {
      ports.listen(event, (payload) => {
        if (!this.stopped) handler(payload);
      }).then(
        (unlisten) => (this.stopped ? unlisten() : this.unlisteners.push(unlisten)),
        (error) => ports.log(`[overlay] listen ${event} rejected: ${describe(error)}`),
      );
    }
    const fast = () => this.usePoll(k_timing.fast_poll_ms);
    const slow = () => this.usePoll(k_timing.slow_poll_ms);
    ports.signals.addEventListener(k_fast_poll_signal, fast);
    ports.signals.addEventListener(k_slow_poll_signal, slow);
    this.unlisteners.push(() => {
      ports.signals.removeEventListener(k_fast_poll_signal, fast);
      ports.signals.removeEventListener(k_slow_poll_signal, slow);
    });
    const core: CoreAccess = {
      invoke: <T>(cmd: string, args?: Record<string, unknown>) => ports.invoke(cmd, args) as Promise<T>,
      listen: <T>(event: string, handler: (payload: T) => void) =>
        ports.listen(event, handler as (payload: unknown) => void),
    };
    this.unlisteners.push(
      recordingModeWatch(core, (toggle) => {
        if (toggle === this.toggleMode) return;
        this.toggleMode = toggle;
        this.changed();
      }),
    );

    this.readText(k_cmd.get_hotkey, (hotkey) => (this.hotkey = hotkey));
    this.readText(k_cmd.get_language, (language) => (this.language = language));
    ports.invoke(k_cmd.get_translate_mode).then(
      (pair) => {
        const label = translatePairLabel(pair);
        if (this.stopped || label === undefined) return;
        this.translateLabel = label;
        this.changed();
      },
      () => {},
    );

    this.usePoll(k_timing.slow_poll_ms);
    this.poll();
    this.applyCompact();
  }

  stop(): void {
    this.stopped = true;
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
    const { scheduler } = this.ports;
    for (const timer of [this.stateTimer, this.pasteWaitTimer, this.dotsTimer, ...this.repaintTimers]) {
      if (timer !== undefined) scheduler.clearTimeout(timer);
    }
    if (this.tickTimer !== undefined) scheduler.clearInterval(this.tickTimer);
    if (this.pollTimer !== undefined) scheduler.clearInterval(this.pollTimer);
    this.listeners.clear();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Where bar heights go; written straight into the bars, never through a render. */
  setMeterSink(sink: MeterSink | undefined): void {
    this.meterSink = sink;
  }

  view(): PillView {
    return {
      status: this.status,
      hovered: this.hovered,
      near: this.near,
      toggleMode: this.toggleMode,
      noSound: this.noSound,
      errorKind: this.errorKind,
      wordCount: this.wordCount,
      pasted: this.pasted,
      shownOffer: this.shownOffer,
      meetingLanguage: this.meetingLanguage,
      elapsedMs: this.recordingStartedAt === undefined ? 0 : Math.max(0, this.now - this.recordingStartedAt),
      translateLabel: this.translateLabel,
      hotkey: this.hotkey,
      language: this.language,
      showDots: this.showDots,
    };
  }

  // ---- clicks ----

  click(): void {
    const { ports } = this;
    ports.log(`[overlay] click (status=${this.status})`);
    switch (this.status) {
      case "recording":
        this.call(k_cmd.stop_and_transcribe, undefined, "stop_and_transcribe");
        return;
      case "rewritten":
        this.show("idle");
        this.call(k_cmd.undo_rewrite, undefined, "undo_rewrite");
        return;
      case "unchanged":
        this.show("idle");
        return;
      case "call":
        return;
      case "error": {
        const kind = this.errorKind;
        this.show("idle");
        if (textWasCopied(kind)) return;
        if (kind === "quota") {
          this.call(k_cmd.show_main_window_cmd, { nav: "settings:account" }, "show_main_window_cmd");
          return;
        }
        if (kind === "access") {
          this.call(k_cmd.show_main_window_cmd, undefined, "show_main_window_cmd");
          return;
        }
        break;
      }
      default:
        break;
    }
    this.call(k_cmd.show_main_window_cmd, { nav: "settings:hotkey" }, "show_main_window_cmd");
  }

  offerAction(action: OfferAction): void {
    const offer = this.shownOffer;
    this.ports.log(`[overlay] call suggestion: ${action}`);
    this.show("idle");
    const failed = (error: unknown) => this.ports.log(`[overlay] ${action} rejected: ${describe(error)}`);
    switch (action) {
      case "take notes":
        if (offer !== undefined) this.ports.emit(k_meeting_start_request, { app: offer.app }).catch(failed);
        return;
      case "switch mic":
        this.ports.invoke(k_cmd.set_audio_input, { id: null }).catch(failed);
        return;
      case "stop notes":
        this.ports.invoke(k_cmd.meeting_stop).catch(failed);
        return;
      default:
        return;
    }
  }

  translateTagClick(): void {
    this.call(k_cmd.show_translate_menu, undefined, "show_translate_menu");
  }

  meetingLanguageClick(): void {
    const current = this.meetingLanguage;
    if (current === undefined) return;
    const language = nextInCycle(current.cycle, current.value);
    const generation = this.offerGeneration;
    this.ports.invoke(k_cmd.meeting_set_language, { language }).then(
      (answer) => {
        if (this.stopped || generation !== this.offerGeneration || this.meetingLanguage === undefined) return;
        const value = typeof answer === "string" && answer !== "" ? answer : language;
        this.meetingLanguage = { ...this.meetingLanguage, value };
        this.changed();
      },
      (error) => this.ports.log(`[overlay] meeting language rejected: ${describe(error)}`),
    );
  }

  // ---- events ----

  private readonly handlers: Record<string, (payload: unknown) => void> = {
    "recording-started": () => {
      this.logEvent("recording-started");
      this.awaitingPaste = false;
      this.show("recording");
      this.noSound = false;
      this.recordingStartedAt = this.now = this.ports.scheduler.now();
      this.startTick();
      this.signal(k_fast_poll_signal);
      this.changed();
    },
    "recording-no-audio": () => {
      this.logEvent("recording-no-audio");
      this.noSound = true;
      this.changed();
    },
    "recording-audio-ok": () => {
      this.logEvent("recording-audio-ok");
      this.noSound = false;
      this.changed();
    },
    "recording-processing": () => {
      this.logEvent("recording-processing");
      this.setStatus("processing");
      this.noSound = false;
      this.processingGraceUntil = this.ports.scheduler.now() + k_timing.processing_grace_ms;
      this.ring = emptyRing();
      this.meterSink?.(new Array<number>(k_bar_count).fill(k_bar_min_px));
      this.changed();
    },
    "transcription-complete": (payload) => {
      this.logEvent("transcription-complete");
      const words = countWords(payload);
      this.guarded(() => {
        if (words > 0) {
          this.wordCount = words;
          this.awaitingPaste = true;
          this.show("processing");
          this.restartPasteWait();
        } else {
          this.show("idle");
        }
        this.endTake();
      });
    },
    "transcription-silenced": (payload) => {
      this.logEvent("transcription-silenced");
      this.guarded(() => {
        this.errorKind = payload === "cancelled" ? "cancelled" : "silent";
        this.show("error", k_timing.error_ms);
        this.endTake();
      });
    },
    "recording-error": (payload) => {
      this.logEvent("recording-error");
      this.guarded(() => {
        this.awaitingPaste = false;
        const kind = classifyDictationError(typeof payload === "string" ? payload : undefined);
        this.errorKind = kind;
        const timeout = k_sticky_kinds.has(kind)
          ? undefined
          : textWasCopied(kind)
            ? k_timing.paste_error_ms
            : k_timing.error_ms;
        this.show("error", timeout);
        this.signal(k_slow_poll_signal);
      });
    },
    "paste-result": (payload) => {
      const record = payload !== null && typeof payload === "object" ? (payload as Record<string, unknown>) : {};
      const outcome = record.outcome;
      this.ports.log(`[overlay] paste-result ${String(outcome)}`);
      this.cancelPasteWait();
      this.guarded(() => {
        const was = this.awaitingPaste;
        this.awaitingPaste = false;
        if (outcome === "nowhere") {
          this.errorKind = "nowhere";
          this.show("error", k_timing.paste_error_ms);
        } else if (was) {
          this.wordCount = typeof record.words === "number" && Number.isFinite(record.words) ? record.words : 0;
          this.pasted = outcome === "pasted";
          this.show("done", k_timing.done_ms);
        }
      });
    },
    "rewrite-applied": () => {
      this.logEvent("rewrite-applied");
      this.guarded(() => this.show("rewritten", k_timing.rewritten_ms));
    },
    "rewrite-unchanged": () => {
      this.logEvent("rewrite-unchanged");
      this.guarded(() => this.show("unchanged", k_timing.unchanged_ms));
    },
    "recording-too-short": () => {
      this.logEvent("recording-too-short");
      this.guarded(() => this.show("too-short", k_timing.too_short_ms));
    },
    "call-suggestion": (payload) => {
      const offer = parseCallOffer(payload);
      const kind = payload !== null && typeof payload === "object" ? (payload as { kind?: unknown }).kind : undefined;
      this.ports.log(`[overlay] call-suggestion ${String(kind)}`);
      if (offer === undefined) return;
      if (offer.kind === "gone") {
        if (this.pendingOffer?.app === offer.app) this.pendingOffer = undefined;
        if (this.shownOffer?.app === offer.app && this.status === "call") this.show("idle");
        return;
      }
      this.pendingOffer = offer;
      if (this.status === "idle" || this.status === "call") this.show("idle");
    },
    "meeting-state": (payload) => {
      const state = payload !== null && typeof payload === "object" ? (payload as { state?: unknown }).state : undefined;
      const retracted = state === "recording" ? "start" : state === "stopping" || state === "stopped" ? "ended" : undefined;
      if (retracted === undefined) return;
      if (this.pendingOffer?.kind === retracted) this.pendingOffer = undefined;
      if (this.shownOffer?.kind === retracted && this.status === "call") this.show("idle");
    },
    "cursor-over-pill": () => this.setHovered(true),
    "cursor-away-from-pill": () => this.setHovered(false),
    "cursor-near-pill": () => this.setNear(true),
    "cursor-far-from-pill": () => this.setNear(false),
    "hotkey-changed": (payload) => {
      if (typeof payload !== "string") return;
      this.hotkey = payload;
      this.changed();
    },
    "language-changed": (payload) => {
      if (typeof payload !== "string") return;
      this.language = payload;
      this.changed();
    },
    "translate-mode-changed": (payload) => {
      this.translateLabel = translateLabelFromEvent(payload);
      this.changed();
    },
    "audio-level": (payload) => {
      pushLevel(this.ring, levelValue(payload));
      this.meterSink?.(barHeights(this.ring, this.ports.scheduler.now()));
    },
  };

  // ---- display steps ----

  /** Every display change but two goes through here; a pending offer takes the place of idle. */
  private show(status: PillStatus, timeout?: number): void {
    const { scheduler } = this.ports;
    if (this.stateTimer !== undefined) {
      scheduler.clearTimeout(this.stateTimer);
      this.stateTimer = undefined;
    }
    if (status === "idle" && this.pendingOffer !== undefined) {
      const offer = this.pendingOffer;
      this.pendingOffer = undefined;
      this.shownOffer = offer;
      status = "call";
      timeout = offer.kind === "start" || offer.kind === "unheard" ? k_timing.call_offer_ms : undefined;
      this.readMeetingLanguage();
    }
    this.setStatus(status);
    if (timeout !== undefined) {
      this.stateTimer = scheduler.setTimeout(() => {
        this.stateTimer = undefined;
        this.show("idle");
      }, timeout);
    }
    this.changed();
  }

  /** The status itself, with what follows every change of it. */
  private setStatus(status: PillStatus): void {
    if (status === this.status) return;
    const previous = this.status;
    this.status = status;
    const { scheduler } = this.ports;
    if (previous === "processing" && this.dotsTimer !== undefined) {
      scheduler.clearTimeout(this.dotsTimer);
      this.dotsTimer = undefined;
    }
    if (status === "processing") {
      this.showDots = false;
      this.dotsTimer = scheduler.setTimeout(() => {
        this.dotsTimer = undefined;
        this.showDots = true;
        this.changed();
      }, k_timing.dots_delay_ms);
    }
    if (status === "recording") {
      if (this.tickTimer === undefined) this.startTick();
    } else if (this.tickTimer !== undefined) {
      scheduler.clearInterval(this.tickTimer);
      this.tickTimer = undefined;
    }
    this.applyCompact();
  }

  private setHovered(hovered: boolean): void {
    if (hovered === this.hovered) return;
    this.hovered = hovered;
    this.applyCompact();
    this.changed();
  }

  private setNear(near: boolean): void {
    if (near === this.near) return;
    this.near = near;
    this.changed();
  }

  private applyCompact(): void {
    const { scheduler } = this.ports;
    for (const timer of this.repaintTimers.splice(0)) scheduler.clearTimeout(timer);
    const compact = this.status === "idle" && !this.hovered;
    this.ports
      .invoke(k_cmd.set_overlay_compact, { compact })
      .catch((error) => this.ports.log(`[overlay] set_overlay_compact rejected: ${describe(error)}`));
    for (const delay of k_timing.repaint_delays_ms) {
      const timer = scheduler.setTimeout(() => {
        this.repaintTimers = this.repaintTimers.filter((t) => t !== timer);
        this.call(k_cmd.overlay_repaint, undefined, "overlay_repaint");
      }, delay);
      this.repaintTimers.push(timer);
    }
  }

  private startTick(): void {
    const { scheduler } = this.ports;
    if (this.tickTimer !== undefined) scheduler.clearInterval(this.tickTimer);
    this.tickTimer = scheduler.setInterval(() => {
      this.now = scheduler.now();
      this.changed();
    }, k_timing.tick_ms);
  }

  private endTake(): void {
    this.noSound = false;
    this.recordingStartedAt = undefined;
    this.signal(k_slow_poll_signal);
    this.changed();
  }

  private restartPasteWait(): void {
    this.cancelPasteWait();
    this.pasteWaitTimer = this.ports.scheduler.setTimeout(() => {
      this.pasteWaitTimer = undefined;
      if (!this.awaitingPaste) return;
      this.awaitingPaste = false;
      this.pasted = false;
      this.show("done", k_timing.done_ms);
    }, k_timing.paste_wait_ms);
  }

  private cancelPasteWait(): void {
    if (this.pasteWaitTimer === undefined) return;
    this.ports.scheduler.clearTimeout(this.pasteWaitTimer);
    this.pasteWaitTimer = undefined;
  }

  /** A late result must never cover a new take: apply only while the core is not recording. */
  private guarded(change: () => void): void {
    this.ports.invoke(k_cmd.get_pill_state).then(
      (state) => {
        if (!this.stopped && state !== "recording") change();
      },
      () => {
        if (!this.stopped) change();
      },
    );
  }

  // ---- poll ----

  private usePoll(ms: number): void {
    const { scheduler } = this.ports;
    if (this.pollTimer !== undefined) scheduler.clearInterval(this.pollTimer);
    this.pollTimer = scheduler.setInterval(() => this.poll(), ms);
  }

  private poll(): void {
    this.ports.invoke(k_cmd.get_pill_state).then(
      (answer) => {
        if (!this.stopped) this.reconcile(answer);
      },
      (error) => this.ports.log(`[overlay] get_pill_state rejected: ${describe(error)}`),
    );
  }

  private reconcile(answer: unknown): void {
    if (typeof answer !== "string" || !k_core_states.has(answer)) return;
    const core = answer as PillStatus;
    const shown = this.status;
    if (shown === "processing") {
      if (core === "recording" && this.ports.scheduler.now() < this.processingGraceUntil) return;
      if (core === "idle" && this.awaitingPaste) return;
    }
    if (k_poll_keeps.has(shown) || core === shown) return;
    this.ports.log(`[overlay] poll reconcile ${shown} → ${core}`);
    this.setStatus(core);
    this.changed();
  }

  // ---- helpers ----

  private readMeetingLanguage(): void {
    const generation = ++this.offerGeneration;
    this.meetingLanguage = undefined;
    this.ports.invoke(k_cmd.meeting_setup_status).then(
      (status) => {
        if (this.stopped || generation !== this.offerGeneration) return;
        const record = status !== null && typeof status === "object" ? (status as Record<string, unknown>) : {};
        const value = typeof record.language === "string" && record.language !== "" ? record.language : "auto";
        const spoken = Array.isArray(record.spoken_languages)
          ? record.spoken_languages.filter((code): code is string => typeof code === "string")
          : [];
        this.meetingLanguage = { value, cycle: meetingLanguageCycle(value, spoken) };
        this.changed();
      },
      (error) => {
        if (generation === this.offerGeneration) {
          this.ports.log(`[overlay] meeting language unavailable: ${describe(error)}`);
        }
      },
    );
  }

  private readText(cmd: string, apply: (text: string) => void): void {
    this.ports.invoke(cmd).then(
      (answer) => {
        if (this.stopped || typeof answer !== "string" || answer === "") return;
        apply(answer);
        this.changed();
      },
      () => {},
    );
  }

  private call(cmd: string, args: Record<string, unknown> | undefined, name: string): void {
    this.ports.invoke(cmd, args).catch((error) => this.ports.log(`[overlay] ${name} rejected: ${describe(error)}`));
  }

  private logEvent(event: string): void {
    this.ports.log(`[overlay] ${event}`);
  }

  private signal(name: string): void {
    this.ports.signals.dispatchEvent(new Event(name));
  }

  private changed(): void {
    if (this.stopped) return;
    for (const listener of this.listeners) listener();
  }
}
