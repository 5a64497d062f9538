import { useEffect, useRef, useState } from "preact/hooks";
import type { MeetingSetupStatus } from "../core/catalogue";
import { useCore } from "../core/context";
import { logError, logWarn } from "../log";
import { useCoreEvents } from "../main/hooks/core";
import { browserScheduler, type Scheduler, type TimerHandle } from "../main/scheduler";
import type { MeetingsProps } from "../main/screens";
import {
  consentRecord,
  deleteMeeting,
  keepMeetingLocal,
  listProblem,
  listRetryDelay,
  loadMeetings,
  openMeeting,
  rememberedKind,
  rememberKind,
  showMeetingWindow,
  startMeeting,
  stopMeeting,
} from "./data";
import { DeleteMeetingDialog, UndoToast } from "./DeleteMeetingDialog";
import { withStopping, type Period } from "./listing";
import { MeetingDetail } from "./MeetingDetail";
import { MeetingIntro } from "./MeetingIntro";
import { MeetingList } from "./MeetingList";
import { MeetingProgress, type UploadStatus } from "./MeetingProgress";
import {
  defaultMeetingTitle,
  isFeatureAbsent,
  isLive,
  isLiveHere,
  uploadStatusText,
  type ListProblem,
  type MeetingKind,
  type MeetingView,
} from "./model";

const k_request_max_age_ms = 10_000;
const k_reopen_ms = 5_000;
const k_undo_ms = 8_000;

const k_unavailable = "Meetings aren't available in this version of Vesk.";
const k_start_failed = "Vesk couldn't start the recording. Try again; dictation is not affected.";
const k_deleted_label = "Meeting deleted";

interface StartRequest {
  title?: string;
  kind?: MeetingKind;
}

interface PendingDelete {
  id: string;
  label: string;
  timer: TimerHandle;
}

function parseStartRequest(req: unknown): StartRequest {
  if (req === null || typeof req !== "object") return {};
  const record = req as Record<string, unknown>;
  return {
    title: typeof record.title === "string" ? record.title : undefined,
    kind: record.kind === "call" || record.kind === "in_person" ? record.kind : undefined,
  };
}

function parseUpload(payload: unknown): UploadStatus | null {
  if (payload === null || typeof payload !== "object") return null;
  const { state, pending } = payload as Record<string, unknown>;
  if (typeof state !== "string") return null;
  return { state, pending: typeof pending === "number" ? pending : 0 };
}

/** The call offer's application: the event sends the name, or null once the call is gone. */
function offerApp(payload: unknown): string | null {
  if (typeof payload === "string") return payload === "" ? null : payload;
  if (payload !== null && typeof payload === "object") {
    const app = (payload as { app?: unknown }).app;
    if (typeof app === "string" && app !== "") return app;
  }
  return null;
}

/** A failure the user may not see, but the log does; a missing feature is neither. */
function failed(step: string, error: unknown): void {
  if (!isFeatureAbsent(error)) logError(`[meetings] ${step} failed: ${String(error)}`);
}

export interface MeetingsScreenProps extends MeetingsProps {
  scheduler?: Scheduler;
}

/** The meetings section: the list, the start of a meeting, its progress into notes and the frame around its detail. */
export function MeetingsScreen({ request, onRequestHandled, scheduler = browserScheduler }: MeetingsScreenProps) {
  const core = useCore();
  const [meetings, setMeetings] = useState<MeetingView[] | null>(null);
  const [open, setOpen] = useState<MeetingView | null>(null);
  const [introStatus, setIntroStatus] = useState<MeetingSetupStatus | null>(null);
  const [introTitle, setIntroTitle] = useState<string | null>(null);
  const [kind, setKindState] = useState<MeetingKind>(rememberedKind);
  const [language, setLanguage] = useState("auto");
  const [spoken, setSpoken] = useState<string[]>([]);
  const [deleteTarget, setDeleteTarget] = useState<MeetingView | null>(null);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [problem, setProblem] = useState<ListProblem | null>(null);
  const [callOffer, setCallOffer] = useState<string | null>(null);
  const [upload, setUpload] = useState<UploadStatus | null>(null);
  const [stopping, setStopping] = useState<ReadonlySet<string>>(new Set());
  const [pendingDelete, setPendingDelete] = useState<PendingDelete | null>(null);
  const [query, setQuery] = useState("");
  const [period, setPeriod] = useState<Period>("all");

  const mounted = useRef(true);
  const reloadTimer = useRef<TimerHandle | undefined>(undefined);
  const lastRequest = useRef<number | null>(null);
  const pending = useRef<PendingDelete | null>(null);
  // The listeners and the request run with the latest state, not the one of their first render.
  const latest = useRef({ open, meetings, kind, stopping, upload });
  latest.current = { open, meetings, kind, stopping, upload };

  const shown = (list: readonly MeetingView[]) => list.map((meeting) => withStopping(meeting, latest.current.stopping));

  const load = async () => {
    let list: MeetingView[];
    try {
      list = await loadMeetings(core);
    } catch (err) {
      failed("list", err);
      list = [];
    }
    if (!mounted.current) return;
    setMeetings(list);
    setProblem(listProblem());
    scheduler.cancel(reloadTimer.current);
    reloadTimer.current = undefined;
    const delay = listRetryDelay();
    if (delay !== null) reloadTimer.current = scheduler.after(delay, () => void load());
  };

  /** Opens a meeting; `only` keeps a re-read from bringing back a meeting the user has left meanwhile. */
  const openById = async (id: string, only = false) => {
    const [detail, list] = await Promise.all([
      openMeeting(core, id).catch((err: unknown) => {
        failed("get", err);
        return null;
      }),
      loadMeetings(core).catch((err: unknown) => {
        failed("list", err);
        return [] as MeetingView[];
      }),
    ]);
    if (!mounted.current) return;
    setProblem(listProblem());
    if (only && latest.current.open?.id !== id) return;
    const entry = list.find((meeting) => meeting.id === id);
    if (detail !== null) {
      setOpen({
        ...detail,
        audio_until: entry?.audio_until ?? null,
        status: entry?.status ?? detail.status,
        upload: entry?.upload ?? detail.upload,
        stop_reason: entry?.stop_reason ?? detail.stop_reason ?? null,
      });
    } else {
      setOpen(entry ?? null);
    }
  };

  const reopen = (id: string) => void openById(id, true);

  const setKind = (next: MeetingKind) => {
    setKindState(next);
    rememberKind(next);
  };

  const showWindow = () => void showMeetingWindow(core).catch((err: unknown) => failed("show window", err));

  const start = async (title: string | null, startKind: MeetingKind) => {
    setStarting(true);
    setError(null);
    try {
      await startMeeting(core, title ?? defaultMeetingTitle(scheduler.now()), undefined, startKind);
      await showMeetingWindow(core);
      await load();
    } catch (err) {
      failed("start", err);
      const text = String(err);
      if (text.includes("system_audio")) {
        const status = await core.invoke("meetingSetupStatus").catch(() => null);
        if (mounted.current) setIntroStatus(status);
      } else if (text.includes("already_recording")) {
        showWindow();
        void load();
      } else if (mounted.current) {
        setError(k_start_failed);
      }
    } finally {
      if (mounted.current) setStarting(false);
    }
  };

  const startRequest = async (req: unknown, at: number) => {
    const elapsed = scheduler.now() - at;
    if (elapsed > k_request_max_age_ms) {
      logWarn(`[meetings] start ignored: asked ${Math.floor(elapsed / 1000)} s ago`);
      return;
    }
    // A request can come before the first load has answered; the check needs the list.
    const listed = latest.current.meetings ?? (await loadMeetings(core).catch(() => []));
    const recording = shown(listed).find(isLiveHere);
    if (recording !== undefined) {
      logWarn(`[meetings] start ignored: meeting ${recording.id} is recording; showing it`);
      showWindow();
      return;
    }
    const asked = parseStartRequest(req);
    const startKind = asked.kind ?? latest.current.kind;
    if (startKind !== latest.current.kind) setKind(startKind);
    let status: MeetingSetupStatus | null;
    try {
      status = await core.invoke("meetingSetupStatus");
    } catch (err) {
      failed("setup status", err);
      if (mounted.current) setError(k_unavailable);
      return;
    }
    if (!mounted.current) return;
    if (consentRecord() !== null) {
      await start(asked.title ?? null, startKind);
      return;
    }
    setIntroStatus(status ?? {});
    setIntroTitle(asked.title ?? null);
    core.invoke("showMainWindow").catch((err: unknown) => failed("show main", err));
  };

  const carryOut = (waiting: PendingDelete) => {
    scheduler.cancel(waiting.timer);
    if (pending.current?.id === waiting.id) pending.current = null;
    if (mounted.current) {
      setPendingDelete((current) => (current?.id === waiting.id ? null : current));
      setMeetings((list) => list?.filter((meeting) => meeting.id !== waiting.id) ?? null);
    }
    deleteMeeting(core, waiting.id).catch((err: unknown) => failed("delete", err));
  };

  const remove = (meeting: MeetingView) => {
    setDeleteTarget(null);
    if (latest.current.open?.id === meeting.id) setOpen(null);
    if (pending.current !== null) carryOut(pending.current);
    const waiting: PendingDelete = {
      id: meeting.id,
      label: k_deleted_label,
      timer: scheduler.after(k_undo_ms, () => carryOut(waiting)),
    };
    pending.current = waiting;
    setPendingDelete(waiting);
  };

  const undo = () => {
    const waiting = pending.current;
    if (waiting === null) return;
    scheduler.cancel(waiting.timer);
    pending.current = null;
    setPendingDelete(null);
    void load();
  };

  const keepLocal = async (id: string) => {
    try {
      await keepMeetingLocal(core, id);
      await openById(id);
    } catch (err) {
      failed("keep local", err);
    }
  };

  const resume = async (meeting: MeetingView) => {
    try {
      await startMeeting(core, meeting.title, meeting.id, meeting.kind);
      await showMeetingWindow(core);
    } catch (err) {
      failed("continue", err);
    }
    void load();
  };

  const finish = async (meeting: MeetingView) => {
    try {
      await stopMeeting(core, meeting.id);
    } catch (err) {
      failed("finish", err);
    }
    void load();
  };

  useEffect(() => {
    mounted.current = true;
    void load();
    core.invoke("meetingCallOffer").then(
      (app) => mounted.current && setCallOffer(offerApp(app)),
      (err: unknown) => failed("call offer", err),
    );
    core.invoke("meetingSetupStatus").then(
      (status) => {
        if (!mounted.current || status === null) return;
        const known = parseUpload({ state: status.upload, pending: 0 });
        if (known !== null) setUpload((current) => current ?? known);
        if (typeof status.language === "string") setLanguage(status.language);
        if (Array.isArray(status.spoken_languages)) {
          setSpoken(status.spoken_languages.filter((code): code is string => typeof code === "string"));
        }
      },
      (err: unknown) => failed("setup status", err),
    );
    return () => {
      mounted.current = false;
      scheduler.cancel(reloadTimer.current);
      // Leaving the screen ends the undo period: the deletion is carried out now.
      if (pending.current !== null) carryOut(pending.current);
    };
  }, []);

  useCoreEvents(
    {
      meetingState: (payload) => {
        const id = typeof payload?.id === "string" ? payload.id : null;
        const state = payload?.state;
        if (id !== null) {
          setStopping((current) => {
            const next = new Set(current);
            if (state === "stopping" || state === "stopped") next.add(id);
            else next.delete(id);
            latest.current.stopping = next;
            return next;
          });
        }
        if (state === "recording") setError(null);
        void load();
        if (id !== null && latest.current.open?.id === id) reopen(id);
      },
      callOffer: (payload) => setCallOffer(offerApp(payload)),
      meetingLanguage: (payload) => {
        if (typeof payload === "string") setLanguage(payload);
      },
      meetingsEnabled: (payload) => {
        if (payload === true) void load();
      },
      meetingUpload: (payload) => {
        setUpload(parseUpload(payload));
        void load();
        const current = latest.current.open;
        if (current !== null) reopen(current.id);
      },
    },
    [],
  );

  // The notes are written on the server; until they come the open meeting is read again.
  const awaitsNotes = open !== null && open.notes === null && open.status !== "failed" && open.status !== "interrupted";
  useEffect(() => {
    if (!awaitsNotes || open === null) return;
    const id = open.id;
    const timer = scheduler.every(k_reopen_ms, () => reopen(id));
    return () => scheduler.cancel(timer);
  }, [awaitsNotes, open?.id]);

  useEffect(() => {
    if (request === null || request.n === lastRequest.current) return;
    lastRequest.current = request.n;
    onRequestHandled();
    if (request.to === "start") void startRequest(request.req, request.n);
    else if (request.to !== "") void openById(request.to);
  }, [request?.n]);

  if (introStatus !== null) {
    return (
      <div class="mt-intro">
        <MeetingIntro
          kind={kind}
          title={introTitle}
          now={() => scheduler.now()}
          onCancel={() => setIntroStatus(null)}
          onFinish={(title) => {
            setIntroStatus(null);
            void start(title, kind);
          }}
        />
      </div>
    );
  }

  const listed = meetings === null ? null : shown(meetings);
  const liveHere = listed?.some(isLiveHere) ?? false;
  const current = open === null ? null : withStopping(open, stopping);
  const uploadText = uploadStatusText(upload);

  const takeNotes = (req: unknown) => void startRequest(req, scheduler.now());

  return (
    <div class="mt mt-screen">
      {error !== null && (
        <div class="mt-strip warn" role="alert">
          <span class="mt-strip-grow">{error}</span>
        </div>
      )}
      {current?.upload === "gone" && (
        <div class="mt-strip warn" role="alert">
          <span class="mt-strip-grow">
            Vesk's server doesn't have this meeting (deleted there, or sent to another server). The recording is still on this
            computer.
          </span>
          <button type="button" class="mt-btn ghost" onClick={() => void keepLocal(current.id)}>
            Keep on this computer
          </button>
          <button type="button" class="mt-btn link" onClick={() => setDeleteTarget(current)}>
            Delete from this computer…
          </button>
        </div>
      )}
      {/* Told when the meeting is opened, long after it stopped: no interruption, so a status. */}
      {current?.stop_reason === "error" && (
        <div class="mt-strip warn" role="status">
          <span class="mt-strip-grow">
            The recording stopped early: Vesk couldn't save any more of it on this computer (is the disk full?). What was
            recorded until then is kept.
          </span>
        </div>
      )}
      {current?.upload === "parked" && (
        <div class="mt-strip warn" role="alert">
          <span class="mt-strip-grow">
            Vesk's server keeps refusing this meeting, so sending it is on hold. Vesk tries again every hour and each time it
            starts. The recording is safe on this computer.
          </span>
        </div>
      )}
      {callOffer !== null && !liveHere && (
        <div class="mt-strip ask" role="status">
          <span class="mt-strip-grow">{`${callOffer} call in progress`}</span>
          <button
            type="button"
            class="mt-btn primary"
            onClick={() => takeNotes({ title: defaultMeetingTitle(scheduler.now(), callOffer), kind: "call" })}
          >
            Take notes
          </button>
        </div>
      )}
      {problem !== null && (
        <div class="mt-strip" role="status">
          <span class="mt-strip-grow">
            {problem === "offline"
              ? "You're offline — notes appear when you're back."
              : "Can't reach Vesk's server — notes appear when it's back."}
          </span>
        </div>
      )}
      {uploadText !== null && (
        <div class={upload?.state === "idle" ? "mt-strip" : "mt-strip warn"} role={upload?.state === "idle" ? "status" : "alert"}>
          <span class="mt-strip-grow">{uploadText}</span>
        </div>
      )}
      {current !== null ? (
        <OpenMeeting
          meeting={current}
          problem={problem}
          upload={upload}
          scheduler={scheduler}
          onShowWindow={showWindow}
          onChange={setOpen}
          onDelete={() => setDeleteTarget(current)}
          onBack={() => {
            setOpen(null);
            void load();
          }}
        />
      ) : (
        listed !== null && (
          <MeetingList
            meetings={listed.filter((meeting) => meeting.id !== pendingDelete?.id)}
            problem={problem}
            now={scheduler.now()}
            query={query}
            period={period}
            kind={kind}
            language={language}
            spoken={spoken}
            starting={starting}
            onQuery={setQuery}
            onPeriod={setPeriod}
            onKind={setKind}
            onLanguage={setLanguage}
            onTakeNotes={() => takeNotes(null)}
            onOpen={(id) => void openById(id)}
            onContinue={(meeting) => void resume(meeting)}
            onFinish={(meeting) => void finish(meeting)}
            onDiscard={setDeleteTarget}
          />
        )
      )}
      {deleteTarget !== null && (
        <DeleteMeetingDialog meeting={deleteTarget} onCancel={() => setDeleteTarget(null)} onDelete={() => remove(deleteTarget)} />
      )}
      {pendingDelete !== null && <UndoToast label={pendingDelete.label} onUndo={undo} />}
    </div>
  );
}

interface OpenMeetingProps {
  meeting: MeetingView;
  problem: ListProblem | null;
  upload: UploadStatus | null;
  scheduler: Scheduler;
  onShowWindow: () => void;
  onChange: (meeting: MeetingView) => void;
  onDelete: () => void;
  onBack: () => void;
}

/** The open meeting: still recording, on its way to notes, or its detail. */
function OpenMeeting({ meeting, problem, upload, scheduler, onShowWindow, onChange, onDelete, onBack }: OpenMeetingProps) {
  const underway = problem === null && (meeting.status === "processing" || meeting.status === "transcribed");
  if (!underway && !(isLive(meeting) && meeting.notes === null)) {
    return <MeetingDetail meeting={meeting} scheduler={scheduler} onChange={onChange} onDelete={onDelete} onBack={onBack} />;
  }
  const back = (
    <button type="button" class="mt-btn link" onClick={onBack}>
      ← Meetings
    </button>
  );
  if (isLive(meeting) && !isLiveHere(meeting)) {
    return (
      <div class="mt-lib">
        {back}
        <p class="mt-empty mt-serif">This meeting is being recorded on another device. Its notes appear here when it ends.</p>
      </div>
    );
  }
  if (isLiveHere(meeting)) {
    return (
      <div class="mt-lib">
        {back}
        <div class="mt-empty">
          <p class="mt-serif">This meeting is still being recorded.</p>
          <button type="button" class="mt-btn primary" onClick={onShowWindow}>
            Show the meeting window
          </button>
        </div>
      </div>
    );
  }
  return (
    <div class="mt-lib">
      {back}
      <MeetingProgress meeting={meeting} upload={upload} />
    </div>
  );
}
