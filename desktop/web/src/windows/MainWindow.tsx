import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { emit, invoke, listen, shellInvoke, type Unlisten } from "../bridge";
import { Footer, KeyCap } from "../history/Footer";
import { HistoryDetail } from "../history/HistoryDetail";
import { HistoryList } from "../history/HistoryList";
import { HistoryModel } from "../history/model";
import { logError } from "../log";
import { updateBusySnapshot } from "../main/busy";
import { hotkeyLabel } from "../main/labels";
import { recordingModeWatch } from "../main/recordingMode";
import { browserScheduler, type Scheduler } from "../main/scheduler";
import { k_main_screens, type MainScreens } from "../main/screens";
import {
  isLoading,
  k_signed_out,
  meetingIsLive,
  meetingStartRequest,
  navigationFor,
  onboardingReason,
  parseAuthState,
  reasonAfterAccountDeleted,
  showsOnboarding,
  type AuthState,
  type MeetingRequest,
  type OnboardingReason,
} from "../main/shell";
import { DictationStatusModel } from "../main/status";
import { StatusIndicator } from "../main/StatusIndicator";

export const k_product_name = "Vesk";
export const k_pricing_url = "https://vesk.app/pricing";
export const k_permission_check_ms = 30_000;
export const k_settings_tab_delay_ms = 30;
export const k_default_hotkey = "RightOption";
export const k_settings_active_tab = "settings-active-tab";
const k_meeting_cache_prefix = "vesk.meetings.m.";

type View = "main" | "settings";
type Section = "dictations" | "meetings";

const core = { invoke, listen };

/** Subscriptions made while mounted; all of them end together at unmount, even those still being set up. */
function subscriptions() {
  let ended = false;
  const offs: Unlisten[] = [];
  return {
    on<T>(event: string, handler: (payload: T) => void) {
      void listen<T>(event, handler).then((off) => (ended ? off() : offs.push(off)));
    },
    end() {
      ended = true;
      for (const off of offs.splice(0)) off();
    },
  };
}

function forgetMeetingCaches(): void {
  try {
    const keys = Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i));
    for (const key of keys) if (key?.startsWith(k_meeting_cache_prefix)) localStorage.removeItem(key);
  } catch {
    // Local storage may be unavailable; there is nothing to forget then.
  }
}

export interface MainWindowProps {
  screens?: MainScreens;
  scheduler?: Scheduler;
}

/** The main window: the gate, the header, the history with its detail pane and the footer. */
export function MainWindow({ screens = k_main_screens, scheduler = browserScheduler }: MainWindowProps = {}) {
  const history = useMemo(() => new HistoryModel({ core, scheduler, logError }), [scheduler]);
  const dictation = useMemo(() => new DictationStatusModel(core, scheduler), [scheduler]);
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const rerender = () => bump(undefined);

  const [view, setView] = useState<View>("main");
  const [auth, setAuth] = useState<AuthState | null>(null);
  const [reason, setReason] = useState<OnboardingReason>("first");
  const [hadAccount, setHadAccount] = useState(false);
  const [recordingsNotice, setRecordingsNotice] = useState<string | null>(null);
  const [hotkey, setHotkey] = useState(k_default_hotkey);
  const [accessibility, setAccessibility] = useState<boolean | null>(null);
  const [microphone, setMicrophone] = useState<boolean | null>(null);
  const [onboarded, setOnboarded] = useState<boolean | null>(null);
  const [finishedNow, setFinishedNow] = useState(false);
  const [toggleMode, setToggleMode] = useState(false);
  const [meetingsEnabled, setMeetingsEnabled] = useState(false);
  const [section, setSection] = useState<Section>("dictations");
  const [meetingRequest, setMeetingRequest] = useState<MeetingRequest | null>(null);
  const [meetingLive, setMeetingLive] = useState(false);
  const settingsTabTimer = useRef<number | undefined>(undefined);
  const signedIn = auth?.signed_in === true;

  useEffect(() => {
    const offModels = [history.subscribe(rerender), dictation.subscribe(rerender)];
    const events = subscriptions();
    let mounted = true;
    const ifMounted =
      <T,>(apply: (value: T) => void) =>
      (value: T) => {
        if (mounted) apply(value);
      };

    // 1. Meetings switch and meetings navigation.
    invoke<{ enabled?: unknown } | null>("meeting_setup_status").then(
      ifMounted((status) => setMeetingsEnabled(status?.enabled === true)),
      () => {},
    );
    events.on<unknown>("meeting-start-request", (payload) => {
      setView("main");
      setSection("meetings");
      setMeetingRequest(meetingStartRequest(payload, scheduler.now()));
    });
    events.on<unknown>("meetings-enabled", (payload) => {
      const enabled = payload === true;
      setMeetingsEnabled(enabled);
      if (!enabled) setSection("dictations");
    });

    // 3. Account.
    invoke<unknown>("auth_state").then(
      ifMounted((answer) => setAuth(parseAuthState(answer))),
      ifMounted(() => setAuth(k_signed_out)),
    );
    invoke<unknown>("had_account").then(ifMounted((answer) => setHadAccount(answer === true)), () => {});
    events.on<unknown>("auth-changed", (payload) => setAuth(parseAuthState(payload)));
    events.on<{ expired?: unknown } | null>("auth-required", (payload) => {
      if (payload?.expired === true) setReason("again");
      setAuth(k_signed_out);
      setView("main");
    });

    // 4. Onboarding flag; a failure counts as completed.
    invoke<unknown>("get_onboarding_completed").then(
      ifMounted((answer) => setOnboarded(answer === true)),
      ifMounted(() => setOnboarded(true)),
    );

    // 5. Meeting state and window showings.
    events.on<unknown>("meeting-state", (payload) => setMeetingLive(meetingIsLive(payload)));
    events.on<unknown>("main-window-opened", () => dictation.windowOpened());

    // 7. History.
    events.on<unknown>("history-changed", () => void history.load());

    // 8. The account's local data is gone.
    events.on<unknown>("account-forgotten", () => forgetMeetingCaches());

    // 9. Sync loop.
    history.startSync();

    // 11. Permission checks.
    events.on<unknown>("accessibility-status", (payload) => {
      if (typeof payload === "boolean") setAccessibility(payload);
    });
    const checkPermissions = () => {
      invoke<unknown>("check_accessibility").then(ifMounted((answer) => setAccessibility(answer === true)), () => {});
      invoke<unknown>("check_microphone_permission").then(
        ifMounted((answer) => setMicrophone(answer === "granted")),
        () => {},
      );
    };
    checkPermissions();
    window.addEventListener("focus", checkPermissions);
    const permissionTimer = scheduler.every(k_permission_check_ms, checkPermissions);

    // 12. Dictation events and settings navigation.
    events.on<unknown>("recording-auto-stopped", () => dictation.recordingAutoStopped());
    events.on<unknown>("recording-started", () => dictation.recordingStarted());
    events.on<unknown>("recording-processing", () => dictation.recordingProcessing());
    events.on<unknown>("transcription-complete", (text) => {
      if (dictation.transcriptionComplete(text)) void history.load("refresh");
    });
    events.on<unknown>("transcription-silenced", () => dictation.transcriptionSilenced());
    events.on<unknown>("recording-error", (message) => dictation.recordingError(message));
    events.on<unknown>("navigate", (payload) => {
      const target = navigationFor(payload ?? "", scheduler.now());
      if (target.kind === "meetings") {
        setView("main");
        setSection("meetings");
        setMeetingRequest(target.request);
      } else if (target.kind === "settings") {
        setView("settings");
        const tab = target.tab;
        if (tab !== null) {
          scheduler.cancel(settingsTabTimer.current);
          settingsTabTimer.current = scheduler.after(k_settings_tab_delay_ms, () => {
            emit(k_settings_active_tab, tab).catch(() => {});
          });
        }
      }
      // "feedback" is the feedback dialog's own; other texts do nothing here.
    });

    const stopModeWatch = recordingModeWatch(core, ifMounted(setToggleMode));

    return () => {
      mounted = false;
      events.end();
      stopModeWatch();
      window.removeEventListener("focus", checkPermissions);
      scheduler.cancel(permissionTimer);
      scheduler.cancel(settingsTabTimer.current);
      for (const off of offModels) off();
      history.dispose();
      dictation.dispose();
    };
  }, [history, dictation, scheduler]);

  // 6 and 7: at mount and again whenever the signed-in flag changes. The first
  // auth answer is no change: the mount's own calls ran before it.
  const lastSignedIn = useRef<boolean | undefined>(undefined);
  const noticeAsk = useRef(0);
  const refreshForAccount = () => {
    const ask = ++noticeAsk.current;
    invoke<unknown>("recordings_notice").then(
      (answer) => ask === noticeAsk.current && setRecordingsNotice(typeof answer === "string" && answer !== "" ? answer : null),
      () => {},
    );
    void history.load();
  };
  useEffect(refreshForAccount, [history]);
  useEffect(() => {
    if (auth === null) return;
    const previous = lastSignedIn.current;
    lastSignedIn.current = signedIn;
    if (previous !== undefined && previous !== signedIn) refreshForAccount();
  }, [auth === null, signedIn]);

  // 10: again on every change of view; failures keep the old value.
  useEffect(() => {
    let current = true;
    invoke<unknown>("get_hotkey").then((answer) => current && typeof answer === "string" && setHotkey(answer), () => {});
    return () => {
      current = false;
    };
  }, [view]);

  const gate = { auth, accessibility, microphone, onboarded, finishedNow };
  const loading = isLoading(gate);
  const Onboarding = screens.onboarding;
  const onboarding = !loading && Onboarding !== undefined && showsOnboarding(gate);
  const Settings = view === "settings" ? screens.settings : undefined;
  const Meetings = meetingsEnabled ? screens.meetings : undefined;
  const mainShown = !loading && !onboarding && Settings === undefined;
  const status = dictation.status;
  updateBusySnapshot({
    busy: status === "recording" || status === "processing",
    meeting: meetingLive,
    ready: mainShown,
    updating: false,
  });

  const hosts = screens.hosts?.map((Host, index) => <Host key={index} />);
  const withHosts = (content: ComponentChildren) => (
    <>
      {content}
      {hosts}
    </>
  );

  if (loading) {
    return withHosts(
      <div class="vesk-loading font-mono" role="status">
        loading
      </div>,
    );
  }
  if (onboarding) {
    return withHosts(
      <Onboarding
        reason={onboardingReason(reason, onboarded, hadAccount)}
        auth={auth ?? k_signed_out}
        onboarded={onboarded}
        onFinished={() => {
          setOnboarded(true);
          setFinishedNow(true);
          setView("main");
        }}
      />,
    );
  }
  if (Settings !== undefined) {
    return withHosts(
      <Settings
        onBack={() => setView("main")}
        onSignedOut={() => {
          setReason("out");
          setView("main");
        }}
        onAccountDeleted={(result) => {
          history.clearRows();
          setReason(reasonAfterAccountDeleted(result));
          setView("main");
        }}
      />,
    );
  }

  const inMeetings = Meetings !== undefined && section === "meetings";
  const FeedbackButton = screens.feedbackButton;
  const label = hotkeyLabel(hotkey);
  const rows = history.rows;
  const selected = history.selected;

  return withHosts(
    <div class="vesk-main">
      <div
        class="vesk-drag-strip"
        aria-hidden="true"
        onMouseDown={(event) => {
          if (event.button === 0) shellInvoke("window", "start_dragging").catch(() => {});
        }}
      />
      <header class="vesk-main-header" role="banner">
        <span class="vesk-wordmark">
          <svg class="vesk-logo" viewBox="0 0 20 20" aria-hidden="true">
            <path d="M4 5 L10 15 L16 5" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" />
            <circle cx="16" cy="5" r="2" fill="var(--color-terracotta)" />
          </svg>
          <span class="vesk-main-brand italic">{k_product_name}</span>
        </span>
        <StatusIndicator status={status} />
        {Meetings !== undefined && (
          <div class="vesk-tabs" role="tablist" aria-label="Sections">
            {(["dictations", "meetings"] as const).map((name) => (
              <button
                key={name}
                type="button"
                role="tab"
                class="vesk-tab"
                aria-selected={section === name}
                onClick={() => setSection(name)}
              >
                {name}
              </button>
            ))}
          </div>
        )}
        <span class="vesk-header-end">
          {FeedbackButton !== undefined && <FeedbackButton />}
          {screens.settings !== undefined && (
            <button type="button" class="vesk-icon-btn" aria-label="Settings" title="Settings" onClick={() => setView("settings")}>
              <svg viewBox="0 0 20 20" aria-hidden="true">
                <circle cx="10" cy="10" r="3" fill="none" stroke="currentColor" stroke-width="1.6" />
                <path
                  d="M10 2v3M10 15v3M2 10h3M15 10h3M4.3 4.3l2.1 2.1M13.6 13.6l2.1 2.1M4.3 15.7l2.1-2.1M13.6 6.4l2.1-2.1"
                  stroke="currentColor"
                  stroke-width="1.6"
                  stroke-linecap="round"
                />
              </svg>
            </button>
          )}
        </span>
      </header>
      {recordingsNotice !== null && (
        <div class="vesk-notice" role="note">
          <span>{recordingsNotice}</span>
          <button
            type="button"
            class="vesk-btn"
            onClick={() => {
              setRecordingsNotice(null);
              invoke("ack_recordings_notice").catch((error: unknown) =>
                logError(`[ui] ack_recordings_notice failed: ${String(error)}`),
              );
            }}
          >
            Got it
          </button>
        </div>
      )}
      <main class="vesk-main-content">
        {inMeetings ? (
          <Meetings request={meetingRequest} onRequestHandled={() => setMeetingRequest(null)} />
        ) : rows.length === 0 ? (
          <div class="vesk-empty">
            <svg class="vesk-empty-mic" viewBox="0 0 48 48" aria-hidden="true">
              <rect x="18" y="6" width="12" height="22" rx="6" fill="none" stroke="currentColor" stroke-width="2" />
              <path d="M12 24a12 12 0 0 0 24 0M24 36v6M18 42h12" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" />
            </svg>
            <p class="vesk-empty-title">Your dictations will show up here.</p>
            <p class="vesk-empty-hint">
              Hold <KeyCap label={label} /> in any app to start.
            </p>
          </div>
        ) : (
          <div class="vesk-history">
            <HistoryList
              rows={history.visibleRows}
              query={history.query}
              selectedId={history.selectedRowId}
              showsOlder={history.showsOlder}
              now={scheduler.now()}
              onQuery={(query) => history.setQuery(query)}
              onSelect={(id) => history.select(id)}
              onShowOlder={() => history.showOlder()}
            />
            <div class="vesk-history-pane">
              {selected !== null && (
                <HistoryDetail
                  row={selected}
                  onCopy={(text) => void navigator.clipboard?.writeText(text).catch(() => {})}
                  onRewrite={(text) => invoke("open_rewrite_prompt", { text }).catch(() => {})}
                  onPaste={(text) => invoke("paste_text", { text }).catch(() => {})}
                  onDelete={(id) => void history.deleteEntry(id)}
                />
              )}
            </div>
          </div>
        )}
      </main>
      {!inMeetings && (
        <Footer
          hotkey={label}
          toggleMode={toggleMode}
          toast={history.toast}
          confirmCount={history.clearConfirmation}
          warningText={dictation.warningText}
          errorText={dictation.errorText}
          offersClear={history.offersClear}
          clearDisabled={history.clearCoolingDown}
          onUndo={() => void history.undo()}
          onAskClear={() => void history.askClear()}
          onConfirmClear={() => void history.confirmClear()}
          onCancelClear={() => history.cancelClear()}
          onSeePlans={() => invoke("open_url", { url: k_pricing_url }).catch(() => {})}
        />
      )}
    </div>,
  );
}

