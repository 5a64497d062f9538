// What the meeting window knows of the recording it accompanies, and what it
// does with the recorder's reports and the user's clicks. The view only draws it.

import type { EventHandler } from "../../bridge";
import type { Core } from "../../core/channel";
import type { EventKey, PayloadOf } from "../../core/catalogue";
import { unlistenAll } from "../../core/unlisten";
import { logError } from "../../log";
import type { Scheduler, TimerHandle } from "../../main/scheduler";
import { parseMicrophones, parseMicrophoneStatus, parseSpokenLanguages, type MicrophoneStatus } from "../../settings/texts";
import {
  consentRecord,
  fetchTranscript,
  hideMeetingWindow,
  loadMeetings,
  pauseMeeting,
  resumeMeeting,
  stopMeeting,
  updateLocalMeeting,
} from "../data";
import {
  isFeatureAbsent,
  isLiveHere,
  parseStoredMeeting,
  type ConsentGiven,
  type ConsentKind,
  type MeetingKind,
  type MeetingView,
  type OwnNote,
  type TranscriptLine,
} from "../model";
import { k_empty_track, pushReading, readingOf, type LevelTrack } from "./levels";
import { TranscriptPoll, type TranscriptView } from "./poll";
import { k_chat_notes } from "../chatNotes";
import type { LiveState } from "./texts";

const k_tick_ms = 1_000;
const k_stored_meeting_prefix = "vesk.meetings.m.";

/**
 * What this computer already keeps of a meeting: a recording resumed under its
 * old id keeps the notes typed before, which the next note would otherwise overwrite.
 */
function storedAdditions(id: string) {
  try {
    return parseStoredMeeting(localStorage.getItem(k_stored_meeting_prefix + id));
  } catch {
    return parseStoredMeeting(null);
  }
}

export interface LiveMeeting {
  id: string;
  state: LiveState;
  title: string;
  kind: MeetingKind;
  elapsed_ms: number;
  started_ms: number | null;
  warnings: readonly string[];
}

function fail(step: string): (error: unknown) => void {
  return (error) => logError(`[meetings] ${step} failed: ${String(error)}`);
}

function textOf(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** A "meeting-state" payload of a live recording; null for any other state. */
export function liveMeetingOf(payload: PayloadOf<"meetingState">): LiveMeeting | null {
  if (payload === null || typeof payload !== "object") return null;
  const state = payload.state;
  if ((state !== "recording" && state !== "paused") || typeof payload.id !== "string" || payload.id === "") return null;
  const number = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);
  return {
    id: payload.id,
    state,
    title: textOf(payload.title),
    kind: payload.kind === "in_person" ? "in_person" : "call",
    elapsed_ms: number(payload.elapsed_ms) ?? 0,
    started_ms: number(payload.started_ms),
    warnings: Array.isArray(payload.warnings) ? payload.warnings.filter((w): w is string => typeof w === "string") : [],
  };
}

const k_no_transcript: TranscriptView<TranscriptLine> = { lines: [], behind: null, availability: "yes" };
const k_no_input: MicrophoneStatus = parseMicrophoneStatus(null);

export class MeetingWindowModel {
  live: LiveMeeting | null = null;
  startedAt = 0;
  lastEventAt = 0;
  now: number;
  me: LevelTrack = k_empty_track;
  them: LevelTrack = k_empty_track;
  consent: ConsentGiven | null = null;
  sayingIt = false;
  consentDismissed = false;
  ownNotes: readonly OwnNote[] = [];
  transcript: TranscriptView<TranscriptLine> = k_no_transcript;
  quietAccepted = false;
  upload: PayloadOf<"meetingUpload"> = null;
  language: string | null = null;
  spoken: readonly string[] = [];
  input: MicrophoneStatus = k_no_input;
  defaultMic: string | null = null;
  unheardAccepted = false;

  private currentId: string | null = null;
  private poll: TranscriptPoll<TranscriptLine> | null = null;
  private ticker: TimerHandle | undefined;
  private readonly listeners = new Set<() => void>();
  private stopListening: () => void = () => {};
  private disposed = false;

  constructor(
    private readonly core: Core,
    private readonly scheduler: Scheduler,
  ) {
    this.now = scheduler.now();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  mount(): void {
    const on = <K extends EventKey>(key: K, handler: EventHandler<PayloadOf<K>>) =>
      this.core.listen(key, (payload) => {
        if (!this.disposed) handler(payload);
      });
    this.stopListening = unlistenAll([
      on("meetingState", (payload) => this.stateEvent(payload)),
      on("meetingLevels", (payload) => this.levelsEvent(payload)),
      on("meetingUpload", (payload) => this.change(() => (this.upload = payload))),
      on("meetingLanguage", (payload) => typeof payload === "string" && this.change(() => (this.language = payload))),
      on("audioInput", (payload) => this.change(() => (this.input = parseMicrophoneStatus(payload)))),
    ]);
    loadMeetings(this.core).then((meetings) => {
      if (this.disposed) return;
      const meeting = meetings.find(isLiveHere);
      if (meeting === undefined) return;
      // A state event that came first is newer than the list.
      if (this.live !== null && this.live.id !== meeting.id) return;
      this.change(() => {
        if (this.live === null) {
          const now = this.scheduler.now();
          this.take(
            {
              id: meeting.id,
              state: meeting.status === "paused" ? "paused" : "recording",
              title: meeting.title,
              kind: meeting.kind,
              elapsed_ms: now - meeting.started_at,
              started_ms: null,
              warnings: [],
            },
            meeting.started_at,
          );
        }
        this.ownNotes = meeting.own_notes;
        this.consent = meeting.consent;
      });
    }, fail("list"));
  }

  dispose(): void {
    this.disposed = true;
    this.stopListening();
    this.poll?.stop();
    this.scheduler.cancel(this.ticker);
  }

  // ---- derived

  get inPerson(): boolean {
    return this.live?.kind === "in_person";
  }

  elapsedMs(): number {
    if (this.live === null) return 0;
    const running = this.live.state === "recording" ? Math.max(0, this.now - this.lastEventAt) : 0;
    return this.live.elapsed_ms + running;
  }

  hasWarning(name: string): boolean {
    return this.live?.warnings.includes(name) ?? false;
  }

  get meDead(): boolean {
    return this.hasWarning("me_dead") || this.hasWarning("me_silent");
  }

  get themDead(): boolean {
    return this.hasWarning("them_dead") || this.hasWarning("them_silent");
  }

  /** The consent strip is offered while reminding is on, nothing was given and it was not closed. */
  get consentOffered(): boolean {
    return (consentRecord()?.remind ?? true) && this.consent === null && !this.consentDismissed;
  }

  /** The meeting as the shared rules of names and times see it. */
  meetingView(): MeetingView | null {
    const live = this.live;
    if (live === null) return null;
    return {
      id: live.id,
      title: live.title,
      kind: live.kind,
      source_app: null,
      started_at: this.startedAt,
      duration_ms: this.elapsedMs(),
      ended_at: null,
      status: live.state,
      languages: [],
      consent: this.consent,
      speakers: {},
      own_notes: [...this.ownNotes],
      notes: null,
      transcript: [...this.transcript.lines],
      audio_until: null,
      upload: "local",
      progress: null,
      parts_done: 0,
      parts_total: 0,
    };
  }

  // ---- the recorder's reports

  private stateEvent(payload: PayloadOf<"meetingState">): void {
    const live = liveMeetingOf(payload);
    if (live !== null) {
      this.change(() => this.take(live, null));
      return;
    }
    if (this.live === null || payload?.id !== this.live.id) return;
    const id = this.live.id;
    this.change(() => this.end());
    // The main window opens at the meeting even when hiding this one failed.
    hideMeetingWindow(this.core)
      .catch(fail("hide window"))
      .then(() => this.core.invoke("showMainWindow", { nav: `meetings:${id}` }))
      .catch(fail("show main"));
  }

  /** Takes a live state; a new meeting id starts everything that belongs to one meeting afresh. */
  private take(live: LiveMeeting, start: number | null): void {
    const now = this.scheduler.now();
    const wasLive = this.live !== null;
    const unheardBefore = this.hasWarning("me_unheard");
    const fresh = live.id !== this.currentId;
    if (fresh) {
      this.currentId = live.id;
      this.startedAt = start ?? live.started_ms ?? now - live.elapsed_ms;
      const stored = storedAdditions(live.id);
      this.ownNotes = stored.own_notes ?? [];
      this.transcript = k_no_transcript;
      this.consent = stored.consent ?? null;
      this.sayingIt = false;
      this.consentDismissed = false;
      this.quietAccepted = false;
      this.me = k_empty_track;
      this.them = k_empty_track;
    }
    this.live = live;
    this.lastEventAt = now;
    this.now = now;
    if (fresh || !wasLive) this.begin(live.id);
    const unheard = live.warnings.includes("me_unheard");
    if (unheard !== unheardBefore || fresh) {
      this.unheardAccepted = false;
      this.defaultMic = null;
      if (unheard) this.readDefaultMic();
    }
    this.scheduler.cancel(this.ticker);
    this.ticker = live.state === "recording" ? this.scheduler.every(k_tick_ms, () => this.tick()) : undefined;
  }

  private end(): void {
    this.live = null;
    this.poll?.stop();
    this.poll = null;
    this.scheduler.cancel(this.ticker);
    this.ticker = undefined;
  }

  /** The setup status, the microphone and the transcript poll of a meeting that is now current. */
  private begin(id: string): void {
    this.core.invoke("meetingSetupStatus").then((status) => {
      if (this.currentId !== id) return;
      this.change(() => {
        this.language = textOf(status?.language) || "auto";
        this.spoken = Array.isArray(status?.spoken_languages)
          ? status.spoken_languages.filter((code): code is string => typeof code === "string")
          : parseSpokenLanguages(status?.spoken_languages);
      });
    }, fail("setup status"));
    this.readInputs(id);
    this.poll?.stop();
    this.poll = new TranscriptPoll<TranscriptLine>({
      scheduler: this.scheduler,
      fetch: (cursor) => fetchTranscript(this.core, id, cursor),
      isFeatureAbsent,
      onChange: (view) => this.change(() => (this.transcript = view)),
      onFailure: fail("transcript"),
    });
  }

  private readInputs(id: string, withDefault = false): void {
    this.core.invoke("audioInputs").then(
      (answer) => {
        if (this.disposed || this.currentId !== id) return;
        this.change(() => {
          this.input = parseMicrophoneStatus(answer?.status);
          if (withDefault && this.hasWarning("me_unheard")) {
            this.defaultMic = parseMicrophones(answer?.devices).find((device) => device.isDefault)?.name ?? null;
          }
        });
      },
      (error: unknown) => {
        if (!isFeatureAbsent(error)) fail("audio inputs")(error);
      },
    );
  }

  private readDefaultMic(): void {
    if (this.currentId !== null) this.readInputs(this.currentId, true);
  }

  private levelsEvent(payload: PayloadOf<"meetingLevels">): void {
    if (payload === null || typeof payload !== "object" || this.live === null) return;
    if (typeof payload.id === "string" && payload.id !== this.live.id) return;
    this.change(() => {
      this.me = pushReading(this.me, readingOf(payload.me));
      this.them = pushReading(this.them, readingOf(payload.them));
    });
  }

  private tick(): void {
    this.change(() => (this.now = this.scheduler.now()));
  }

  // ---- the user's actions

  pause(): void {
    pauseMeeting(this.core).catch(fail("pause/resume"));
  }

  resume(): void {
    resumeMeeting(this.core).catch(fail("pause/resume"));
  }

  stop(): void {
    if (this.live === null) return;
    stopMeeting(this.core, this.live.id).catch(fail("stop"));
  }

  sayIt(): void {
    this.change(() => (this.sayingIt = true));
  }

  dismissConsent(): void {
    this.change(() => (this.consentDismissed = true));
  }

  giveConsent(kind: ConsentKind): void {
    const id = this.currentId;
    if (id === null) return;
    const consent: ConsentGiven = { kind, at: this.scheduler.now() };
    this.change(() => {
      this.consent = consent;
      this.sayingIt = false;
    });
    updateLocalMeeting(this.core, id, { consent }).catch(fail("log consent"));
  }

  copyChatNote(): void {
    const note = consentRecord()?.note.trim() || k_chat_notes.en;
    // A page without clipboard access fails here the same way as a refused write.
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(note))
      .then(() => this.giveConsent("note"), fail("copy consent note"));
  }

  acceptQuiet(): void {
    this.change(() => (this.quietAccepted = true));
  }

  acceptUnheard(): void {
    this.change(() => (this.unheardAccepted = true));
  }

  switchToDefaultMic(): void {
    this.core.invoke("setAudioInput", { id: null }).then(() => this.acceptUnheard(), fail("switch microphone"));
  }

  /** Stamps a note with the recording time; a blank one adds nothing. */
  addNote(text: string): boolean {
    const id = this.currentId;
    const trimmed = text.trim();
    if (id === null || this.live === null || trimmed === "") return false;
    const notes = [...this.ownNotes, { at_ms: this.elapsedMs(), text: trimmed }];
    this.change(() => (this.ownNotes = notes));
    updateLocalMeeting(this.core, id, { own_notes: notes }).catch(fail("save notes"));
    return true;
  }

  languageChanged(language: string): void {
    this.change(() => (this.language = language));
  }

  private change(apply: () => void): void {
    apply();
    for (const listener of [...this.listeners]) listener();
  }
}
