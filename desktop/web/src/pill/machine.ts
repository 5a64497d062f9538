// The recording pill's display state. The core knows only idle, recording and
// processing; every other state is the pill's own and lasts until the one state
// timer runs out, the user clicks, or a newer event replaces it. Nothing here
// touches the DOM: the component renders `view()` and forwards events and clicks.

import { classifyDictationError, textWasCopied, type DictationErrorKind } from "../main/dictationErrors";
import type { CommandKey, EventKey, PayloadOf } from "../core/catalogue";
import { commandName, eventName, type Core, type InvokeArgs } from "../core/channel";
import { recordingModeWatch } from "../main/recordingMode";
import { barHeights, emptyRing, k_bar_count, k_bar_min_px, LevelPacer, pushLevel } from "./meter";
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
  // Idle, with nothing to reconcile for this many slow polls, the poll rests:
  // a tray program's pill costs nothing while nobody dictates. Resting, it
  // only looks for a change whose event went missing with no event after it
  // (a missed start is followed by levels, which wake the slow poll), so it
  // looks seldom: each look wakes both processes.
  rest_after_polls: 5,
  rest_poll_ms: 30000,
  fast_poll_ms: 150,
  repaint_delays_ms: [150, 300],
  tick_ms: 1000,
} as const;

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
  core: Core;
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
  private pollMs = 0;
  private quietPolls = 0;
  // An input level came since the last poll: the core was recording then.
  private levelSincePoll = false;
  // Answers of meeting_setup_status for an offer that is no longer shown are dropped.
  private offerGeneration = 0;

  private stopped = false;
  private readonly unlisteners: Array<() => void> = [];
  private readonly listeners = new Set<() => void>();
  private meterSink: MeterSink | undefined;

  private readonly levels: LevelPacer;

  constructor(private readonly ports: PillPorts) {
    this.now = ports.scheduler.now();
    const { scheduler } = ports;
    this.levels = new LevelPacer(
      (run, ms) => {
        const timer = scheduler.setTimeout(run, ms);
        return () => scheduler.clearTimeout(timer);
      },
      (level) => {
        pushLevel(this.ring, level);
        this.meterSink?.(barHeights(this.ring, scheduler.now()));
      },
    );
  }

  /** Subscribes to the core's events, starts the slow poll and reads the settings once. */
  start(): void {
    const { ports } = this;
    ports.log("[overlay] mounted, subscribing to events");
    for (const [key, handler] of Object.entries(this.handlers) as Array<[EventKey, (payload: unknown) => void]>) {
      ports.core.listen(key, (payload) => {
        if (this.stopped) return;
        this.wakePoll();
        handler(payload);
      }).then(
        (unlisten) => (this.stopped ? unlisten() : this.unlisteners.push(unlisten)),
        (error) => ports.log(`[overlay] listen ${eventName(key)} rejected: ${describe(error)}`),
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
    this.unlisteners.push(
      recordingModeWatch(ports.core, (toggle) => {
        if (toggle === this.toggleMode) return;
        this.toggleMode = toggle;
        this.changed();
      }),
    );

    this.readText("getHotkey", (hotkey) => (this.hotkey = hotkey));
    this.readText("getLanguage", (language) => (this.language = language));
    ports.core.invoke("getTranslateMode").then(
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
    this.levels.stop();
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
        this.call("stopAndTranscribe");
        return;
      case "rewritten":
        this.show("idle");
        this.call("undoRewrite");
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
          this.call("showMainWindow", { nav: "settings:account" });
          return;
        }
        if (kind === "access") {
          this.call("showMainWindow");
          return;
        }
        break;
      }
      default:
        break;
    }
    this.call("showMainWindow", { nav: "settings:hotkey" });
  }

  offerAction(action: OfferAction): void {
    const offer = this.shownOffer;
    this.ports.log(`[overlay] call suggestion: ${action}`);
    this.show("idle");
    const failed = (error: unknown) => this.ports.log(`[overlay] ${action} rejected: ${describe(error)}`);
    switch (action) {
      case "take notes":
        if (offer !== undefined) this.ports.core.emit("meetingStartRequest", { app: offer.app }).catch(failed);
        return;
      case "switch mic":
        this.ports.core.invoke("setAudioInput", { id: null }).catch(failed);
        return;
      case "stop notes":
        this.ports.core.invoke("meetingStop").catch(failed);
        return;
      default:
        return;
    }
  }

  translateTagClick(): void {
    this.call("showTranslateMenu");
  }

  meetingLanguageClick(): void {
    const current = this.meetingLanguage;
    if (current === undefined) return;
    const language = nextInCycle(current.cycle, current.value);
    const generation = this.offerGeneration;
    this.ports.core.invoke("meetingSetLanguage", { language }).then(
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

  // The core events the pill follows, by catalogue key.
  private readonly handlers: { readonly [K in EventKey]?: (payload: PayloadOf<K>) => void } = {
    recordingStarted: () => {
      this.logEvent("recordingStarted");
      this.awaitingPaste = false;
      this.show("recording");
      this.noSound = false;
      this.recordingStartedAt = this.now = this.ports.scheduler.now();
      this.startTick();
      this.signal(k_fast_poll_signal);
      this.changed();
    },
    recordingNoAudio: () => {
      this.logEvent("recordingNoAudio");
      this.noSound = true;
      this.changed();
    },
    recordingAudioOk: () => {
      this.logEvent("recordingAudioOk");
      this.noSound = false;
      this.changed();
    },
    recordingProcessing: () => {
      this.logEvent("recordingProcessing");
      this.setStatus("processing");
      this.noSound = false;
      this.processingGraceUntil = this.ports.scheduler.now() + k_timing.processing_grace_ms;
      this.ring = emptyRing();
      this.meterSink?.(new Array<number>(k_bar_count).fill(k_bar_min_px));
      this.changed();
    },
    transcriptionComplete: (payload) => {
      this.logEvent("transcriptionComplete");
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
    transcriptionSilenced: (payload) => {
      this.logEvent("transcriptionSilenced");
      this.guarded(() => {
        this.errorKind = payload === "cancelled" ? "cancelled" : "silent";
        this.show("error", k_timing.error_ms);
        this.endTake();
      });
    },
    recordingError: (payload) => {
      this.logEvent("recordingError");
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
    pasteResult: (payload) => {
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
    rewriteApplied: () => {
      this.logEvent("rewriteApplied");
      this.guarded(() => this.show("rewritten", k_timing.rewritten_ms));
    },
    rewriteUnchanged: () => {
      this.logEvent("rewriteUnchanged");
      this.guarded(() => this.show("unchanged", k_timing.unchanged_ms));
    },
    recordingTooShort: () => {
      this.logEvent("recordingTooShort");
      this.guarded(() => this.show("too-short", k_timing.too_short_ms));
    },
    callSuggestion: (payload) => {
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
    meetingState: (payload) => {
      const state = payload !== null && typeof payload === "object" ? (payload as { state?: unknown }).state : undefined;
      const retracted = state === "recording" ? "start" : state === "stopping" || state === "stopped" ? "ended" : undefined;
      if (retracted === undefined) return;
      if (this.pendingOffer?.kind === retracted) this.pendingOffer = undefined;
      if (this.shownOffer?.kind === retracted && this.status === "call") this.show("idle");
    },
    cursorOverPill: () => this.setHovered(true),
    cursorAwayFromPill: () => this.setHovered(false),
    cursorNearPill: () => this.setNear(true),
    cursorFarFromPill: () => this.setNear(false),
    hotkeyChanged: (payload) => {
      if (typeof payload !== "string") return;
      this.hotkey = payload;
      this.changed();
    },
    languageChanged: (payload) => {
      if (typeof payload !== "string") return;
      this.language = payload;
      this.changed();
    },
    translateModeChanged: (payload) => {
      this.translateLabel = translateLabelFromEvent(payload);
      this.changed();
    },
    audioLevel: (payload) => {
      this.levelSincePoll = true;
      this.levels.push(payload);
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
    this.ports.core
      .invoke("setOverlayCompact", { compact })
      .catch((error) => this.ports.log(`[overlay] ${commandName("setOverlayCompact")} rejected: ${describe(error)}`));
    for (const delay of k_timing.repaint_delays_ms) {
      const timer = scheduler.setTimeout(() => {
        this.repaintTimers = this.repaintTimers.filter((t) => t !== timer);
        this.call("overlayRepaint");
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
    this.ports.core.invoke("getPillState").then(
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
    this.pollMs = ms;
    this.quietPolls = 0;
    this.pollTimer = scheduler.setInterval(() => this.poll(), ms);
  }

  /** Any event of the core ends the rest: the slow poll watches again. */
  private wakePoll(): void {
    this.quietPolls = 0;
    if (this.pollMs === k_timing.rest_poll_ms) this.usePoll(k_timing.slow_poll_ms);
  }

  private poll(): void {
    // Levels come only while the core records, so while they flow a poll of a
    // recording pill would only hear "recording": the fast poll is for a stop
    // whose event went missing, and it looks again once the levels cease.
    const levelSeen = this.levelSincePoll;
    this.levelSincePoll = false;
    if (levelSeen && this.status === "recording") return;
    this.ports.core.invoke("getPillState").then(
      (answer) => {
        if (this.stopped) return;
        const before = this.status;
        this.reconcile(answer);
        const quiet = before === "idle" && this.status === "idle" && answer === "idle";
        if (!quiet || this.pollMs !== k_timing.slow_poll_ms) {
          if (!quiet) this.wakePoll();
          return;
        }
        if (++this.quietPolls >= k_timing.rest_after_polls) this.usePoll(k_timing.rest_poll_ms);
      },
      (error) => this.ports.log(`[overlay] ${commandName("getPillState")} rejected: ${describe(error)}`),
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
    this.ports.core.invoke("meetingSetupStatus").then(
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

  private readText(key: "getHotkey" | "getLanguage", apply: (text: string) => void): void {
    this.ports.core.invoke(key).then(
      (answer) => {
        if (this.stopped || typeof answer !== "string" || answer === "") return;
        apply(answer);
        this.changed();
      },
      () => {},
    );
  }

  /** A command whose answer only matters when it fails; the log names it by its wire name. */
  private call<K extends CommandKey>(key: K, ...args: InvokeArgs<K>): void {
    this.ports.core
      .invoke(key, ...args)
      .catch((error) => this.ports.log(`[overlay] ${commandName(key)} rejected: ${describe(error)}`));
  }

  private logEvent(key: EventKey): void {
    this.ports.log(`[overlay] ${eventName(key)}`);
  }

  private signal(name: string): void {
    this.ports.signals.dispatchEvent(new Event(name));
  }

  private changed(): void {
    if (this.stopped) return;
    for (const listener of this.listeners) listener();
  }
}
