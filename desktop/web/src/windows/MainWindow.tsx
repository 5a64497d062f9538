import type { ComponentChildren } from "preact";
import { useCore } from "../core/context";
import { Footer, KeyCap } from "../history/Footer";
import { HistoryDetail } from "../history/HistoryDetail";
import { HistoryList } from "../history/HistoryList";
import { updateBusySnapshot } from "../main/busy";
import { useAccount } from "../main/hooks/account";
import {
  useAutoStopWarning,
  useDictationProgress,
  useDictationStatus,
  useErrorLine,
  useQuotaRecheck,
} from "../main/hooks/dictation";
import { startupGate, useOnboardingFlag } from "../main/hooks/gate";
import { useHistory, useHistoryForAccount, useHistoryRefresh, useSyncLoop } from "../main/hooks/history";
import { useHotkey, useToggleMode } from "../main/hooks/keys";
import { useForgetMeetingCaches, useMeetingLive, useMeetingsSwitch } from "../main/hooks/meetings";
import { useNavigation } from "../main/hooks/navigation";
import { useRecordingsNotice } from "../main/hooks/notice";
import { usePermissions } from "../main/hooks/permissions";
import { useUpdateOffer, useWhatsNew } from "../main/hooks/updates";
import { hotkeyLabel } from "../main/labels";
import { browserScheduler, type Scheduler } from "../main/scheduler";
import { k_main_screens, type MainScreens } from "../main/screens";
import { k_signed_out, onboardingReason, reasonAfterAccountDeleted } from "../main/shell";
import { StatusIndicator } from "../main/StatusIndicator";
import { UpdateBanner } from "../update/UpdateBanner";
import { WhatsNewNotice } from "../update/WhatsNewNotice";

export const k_product_name = "Vesk";
export const k_pricing_url = "https://vesk.app/pricing";

export interface MainWindowProps {
  screens?: MainScreens;
  scheduler?: Scheduler;
}

/**
 * The main window: the gate, the header, the history with its detail pane and the footer.
 * Each concern lives in its own hook under main/hooks; a new screen adds its hooks here and
 * its component to MainScreens. The hooks are called in the order their first questions
 * to the core went out before.
 */
export function MainWindow({ screens = k_main_screens, scheduler = browserScheduler }: MainWindowProps = {}) {
  const core = useCore();
  const history = useHistory(scheduler);
  const dictation = useDictationStatus(scheduler);
  const nav = useNavigation(scheduler);
  const meetingsEnabled = useMeetingsSwitch(() => nav.showSection("dictations"));
  const account = useAccount(nav.showMain);
  const onboardingFlag = useOnboardingFlag();
  const meetingLive = useMeetingLive();
  useQuotaRecheck(dictation);
  useHistoryRefresh(history);
  useForgetMeetingCaches();
  useSyncLoop(history);
  const permissions = usePermissions();
  useDictationProgress(dictation, history);
  useErrorLine(dictation);
  useAutoStopWarning(dictation);
  const toggleMode = useToggleMode();
  const recordingsNotice = useRecordingsNotice(account.auth);
  useHistoryForAccount(account.auth, history);
  const hotkey = useHotkey([nav.view]);
  const updates = useUpdateOffer(scheduler);

  const { auth, reason } = account;
  const { onboarded } = onboardingFlag;
  const { view, section, meetingRequest } = nav;
  const { loading, onboardingDue } = startupGate(auth, permissions, onboardingFlag);
  const Onboarding = screens.onboarding;
  const onboarding = !loading && Onboarding !== undefined && onboardingDue;
  const Settings = view === "settings" ? screens.settings : undefined;
  const Meetings = meetingsEnabled ? screens.meetings : undefined;
  const mainShown = !loading && !onboarding && Settings === undefined;
  const status = dictation.status;
  const busy = status === "recording" || status === "processing";
  const offer = updates.offer;
  const whatsNew = useWhatsNew(scheduler, {
    onboarded,
    quiet: mainShown && !busy && !meetingLive && offer === null,
  });
  updateBusySnapshot({
    busy,
    meeting: meetingLive,
    ready: mainShown,
    updating: offer?.state === "downloading",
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
        reason={onboardingReason(reason, onboarded, account.hadAccount)}
        auth={auth ?? k_signed_out}
        onboarded={onboarded}
        update={updates.forOnboarding}
        onFinished={() => {
          onboardingFlag.finish();
          nav.showMain();
        }}
      />,
    );
  }
  if (Settings !== undefined) {
    return withHosts(
      <Settings
        onBack={nav.showMain}
        onSignedOut={() => {
          account.setReason("out");
          nav.showMain();
        }}
        onAccountDeleted={(result) => {
          history.clearRows();
          account.setReason(reasonAfterAccountDeleted(result));
          nav.showMain();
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
          if (event.button === 0) core.invoke("startDragging").catch(() => {});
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
                onClick={() => nav.showSection(name)}
              >
                {name}
              </button>
            ))}
          </div>
        )}
        <span class="vesk-header-end">
          {FeedbackButton !== undefined && <FeedbackButton />}
          {screens.settings !== undefined && (
            <button type="button" class="vesk-icon-btn" aria-label="Settings" title="Settings" onClick={nav.showSettings}>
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
      {recordingsNotice.text !== null && (
        <div class="vesk-notice" role="note">
          <span>{recordingsNotice.text}</span>
          <button type="button" class="vesk-btn" onClick={recordingsNotice.acknowledge}>
            Got it
          </button>
        </div>
      )}
      {offer !== null && <UpdateBanner offer={offer} onInstall={updates.install} onRestart={updates.restart} />}
      {whatsNew.notes !== null && <WhatsNewNotice notes={whatsNew.notes} onDismiss={whatsNew.dismiss} />}
      <main class="vesk-main-content">
        {inMeetings ? (
          <Meetings request={meetingRequest} onRequestHandled={nav.meetingRequestHandled} />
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
                  onRewrite={(text) => core.invoke("openRewritePrompt", { text }).catch(() => {})}
                  onPaste={(text) => core.invoke("pasteText", { text }).catch(() => {})}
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
          onSeePlans={() => core.invoke("openUrl", { url: k_pricing_url }).catch(() => {})}
        />
      )}
    </div>,
  );
}

