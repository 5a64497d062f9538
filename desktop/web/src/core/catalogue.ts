/*
 * Everything the page asks of the core and hears from it, in one table. A screen
 * names a command or an event by its key here; the wire name sits next to it and
 * nowhere else. `args` is what the command takes (undefined: nothing), `answer`
 * what it resolves with. Answers and payloads are what the core promises; the
 * readers still check them, since a core of another version may send otherwise.
 *
 * Shell operations are commands named "plugin:{family}|{op}".
 */

import type { HistoryEntry } from "../history/rows";
import type { Combo } from "../main/labels";

interface Command<Args, Answer> {
  args: Args;
  answer: Answer;
}

type NoArgs = undefined;
type Done = null;
/** Two language codes [from, to], or null while no translation is set. */
type CodePairAnswer = readonly [string, string] | null;

export interface SyncSummary {
  skipped?: unknown;
  pushed?: unknown;
  pulled?: unknown;
}

export interface AuthRecord {
  signed_in?: boolean;
  email?: string | null;
  name?: string | null;
  plan?: string | null;
  words_left?: number | null;
}

/** The answer of "start_sign_in": the code the browser page also shows, and that page's address. */
export interface SignInStart {
  code?: unknown;
  url?: unknown;
}

/** Work that is not on the account yet; "sign_out_check" also says whether a meeting records. */
export interface UnsentWork {
  dictations?: unknown;
  unsent?: unknown;
  meetings?: unknown;
  recording?: unknown;
}

/** Where the pill laid out its meter's row, in page pixels, and how its bars look; color is [r, g, b, a]. */
export interface PillMeterPlace {
  x: number;
  y: number;
  height: number;
  barWidth: number;
  gap: number;
  radius: number;
  color: readonly [number, number, number, number];
}

/** What "system_check" finds of the desktop's facilities. */
export interface SystemCheck {
  mic?: unknown;
  x11?: unknown;
  xdotool?: unknown;
  wayland?: unknown;
  keys?: unknown;
  typing?: unknown;
  toggle?: unknown;
}

export interface UserProfileArgs {
  writingStyle: string;
  language: string;
  bio: string;
  customInstructions: string;
}

export interface MeetingSetupStatus {
  enabled?: unknown;
  language?: unknown;
  spoken_languages?: unknown;
  upload?: unknown;
  notes_language?: unknown;
  echo_rule?: unknown;
  call_suggest?: unknown;
  call_never?: unknown;
  call_apps?: unknown;
  unfinished?: unknown;
  recording?: unknown;
  system_audio?: unknown;
}

/** What "meeting_start" answers: the meeting that records now. */
export interface MeetingStarted {
  id?: unknown;
  title?: unknown;
  kind?: unknown;
  resumed?: unknown;
  language?: unknown;
}

/** A start asks for what it names; the core fills in the rest. */
export interface MeetingStartArgs {
  title?: string;
  resumeId?: string;
  kind?: string;
  language?: string;
}

/** A request to the service through the core's proxy; `body` null sends none. */
export interface MeetingsApiArgs {
  method: "GET" | "POST" | "PATCH" | "DELETE";
  path: string;
  body: unknown;
}

/** One saved copy of a meeting's server details, as the core keeps it for the page. */
export interface MeetingCacheEntry {
  meeting: unknown;
  updated_at: unknown;
}

/** Who may capture the screen: "webview" (the web view), "none", or for screenshots another value when the core takes them. */
export interface FeedbackCapabilities {
  screenshot?: unknown;
  recording?: unknown;
  needs_permission?: unknown;
  hint?: unknown;
}

/** The record of the diagnostics a report may carry, shown before it is sent. */
export interface FeedbackDiagnostics {
  app_version?: unknown;
  os?: unknown;
  arch?: unknown;
  session_type?: unknown;
  meeting_id?: unknown;
  dictation_id?: unknown;
  /** The scrubbed log tail, one text of lines. */
  log?: unknown;
}

/** A finished voice note: its draft item, and whether the microphone heard nothing. */
export interface VoiceNoteStopped {
  id?: unknown;
  silent?: unknown;
  duration_ms?: unknown;
}

/** One microphone of "audio_inputs". */
export interface AudioDevice {
  id?: unknown;
  name?: unknown;
  default?: unknown;
}

/** Which microphone was chosen and which one records; also the payload of "audio-input". */
export interface AudioInputStatus {
  chosen?: unknown;
  active?: unknown;
  fell_back?: unknown;
}

/** An update the shell's updater found on the feed. */
export interface UpdateFound {
  version?: unknown;
  currentVersion?: unknown;
  date?: unknown;
  body?: unknown;
}

/** Where a verified package was put; the system's package manager installs it. */
export interface UpdateStaged {
  staged?: unknown;
}

/** What keeps the application from quitting quietly. */
export interface ExitBusy {
  meeting?: unknown;
  dictation?: unknown;
}

export interface LogRecord {
  level: number;
  message: string;
  location: string | undefined;
  file: undefined;
  line: undefined;
  keyValues: undefined;
}

export interface Commands {
  // start-up and every window
  getTheme: Command<NoArgs, string>;
  /** Without a locale it only answers the effective error-report switch. */
  errorReports: Command<{ locale?: string } | undefined, boolean>;
  webviewKey: Command<{ code: string; pressed: boolean }, Done>;
  writeLog: Command<LogRecord, Done>;
  restartApp: Command<NoArgs, Done>;
  startDragging: Command<NoArgs, Done>;
  setWindowSize: Command<{ width: number; height: number }, Done>;
  centerWindow: Command<NoArgs, Done>;
  setWindowTitle: Command<{ title: string }, Done>;
  hideWindow: Command<NoArgs, Done>;

  // main window: gate and account
  authState: Command<NoArgs, AuthRecord | null>;
  hadAccount: Command<NoArgs, boolean>;
  getOnboardingCompleted: Command<NoArgs, boolean>;
  checkAccessibility: Command<NoArgs, boolean>;
  checkMicrophonePermission: Command<NoArgs, string>;
  getAccountInfo: Command<NoArgs, { user?: unknown } | null>;
  recordingsNotice: Command<NoArgs, string | null>;
  ackRecordingsNotice: Command<NoArgs, Done>;
  getHotkey: Command<NoArgs, string>;
  getRecordingMode: Command<NoArgs, string>;
  meetingSetupStatus: Command<NoArgs, MeetingSetupStatus | null>;
  openUrl: Command<{ url: string }, Done>;

  // sign-in, account and team
  startSignIn: Command<{ provider: string }, SignInStart | null>;
  cancelSignIn: Command<NoArgs, Done>;
  /** Null once signed out; a summary of the unsent work when it waits for `force`. */
  signOut: Command<{ force: boolean }, UnsentWork | null>;
  signOutCheck: Command<NoArgs, UnsentWork | null>;
  deleteAccount: Command<NoArgs, string>;
  setUserRoles: Command<{ roles: readonly string[] }, Done>;
  setUserProfile: Command<UserProfileArgs, Done>;
  getGlossary: Command<NoArgs, unknown>;
  getTeamMembers: Command<NoArgs, { personal?: unknown; domain?: unknown; members?: unknown } | null>;
  openMicrophoneSettings: Command<NoArgs, Done>;
  openAccessibilitySettings: Command<NoArgs, Done>;
  testHotkeyTap: Command<NoArgs, boolean>;

  // onboarding
  systemCheck: Command<NoArgs, SystemCheck | null>;
  setPillVisible: Command<{ visible: boolean }, Done>;
  setOnboardingCompleted: Command<{ completed: boolean }, Done>;
  cancelRecording: Command<NoArgs, Done>;

  // main window: history
  /** With a query that is not blank, only the rows whose text or translation label holds it. */
  getHistory: Command<{ limit: number; query?: string }, HistoryEntry[]>;
  historyCount: Command<NoArgs, number>;
  deleteHistoryEntry: Command<{ id: number }, Done>;
  clearHistory: Command<NoArgs, number>;
  undoHistoryDelete: Command<NoArgs, Done>;
  syncSnippets: Command<NoArgs, SyncSummary | null>;
  openRewritePrompt: Command<{ text: string }, Done>;
  pasteText: Command<{ text: string }, Done>;

  // language pill and translation panels
  getLanguage: Command<NoArgs, string>;
  getTranslateMode: Command<NoArgs, CodePairAnswer>;
  setTranslateMode: Command<{ from: string; to: string }, Done>;
  showTranslateMenu: Command<NoArgs, Done>;
  closeTranslateMenu: Command<NoArgs, Done>;
  getTranslatePreview: Command<NoArgs, CodePairAnswer>;
  closeTranslatePreview: Command<NoArgs, Done>;

  // rewrite prompt
  getRewriteText: Command<NoArgs, string>;
  getRewriteContext: Command<NoArgs, string>;
  /** Slot name to its combination; a slot without one is left out. */
  getComboHotkeys: Command<NoArgs, { readonly [slot: string]: unknown } | null>;
  rewriteText: Command<{ text: string; instruction: string; screenContext: string }, Done>;
  closeRewritePrompt: Command<NoArgs, Done>;

  // recording pill
  getPillState: Command<NoArgs, string>;
  setOverlayCompact: Command<{ compact: boolean }, Done>;
  overlayRepaint: Command<NoArgs, Done>;
  /** The pill's meter row, handed to the desktop to draw over the page. */
  showPillMeter: Command<{ place: PillMeterPlace }, Done>;
  hidePillMeter: Command<NoArgs, Done>;
  stopAndTranscribe: Command<NoArgs, Done>;
  undoRewrite: Command<NoArgs, Done>;
  showMainWindow: Command<{ nav: string } | undefined, Done>;
  meetingSetLanguage: Command<{ language: string }, string>;
  /** Without an id it stops whichever meeting records. */
  meetingStop: Command<{ id?: string } | undefined, Done>;
  setAudioInput: Command<{ id: string | null }, Done>;

  // meetings and the meeting window
  /** The local meetings' summaries; checked by their reader. */
  meetingListLocal: Command<NoArgs, unknown>;
  meetingDelete: Command<{ id: string }, Done>;
  meetingKeepLocal: Command<{ id: string }, Done>;
  meetingStart: Command<MeetingStartArgs, MeetingStarted | null>;
  meetingPause: Command<NoArgs, Done>;
  meetingResume: Command<NoArgs, Done>;
  meetingSetNotesLanguage: Command<{ language: string }, unknown>;
  meetingSetOption: Command<{ key: string; value: string }, Done>;
  meetingRequestPermissions: Command<NoArgs, MeetingSetupStatus | null>;
  meetingCalendarSet: Command<{ on: boolean }, unknown>;
  meetingCalendarNever: Command<{ eventId: string }, Done>;
  /** The call application of the pending offer, or null. */
  meetingCallOffer: Command<NoArgs, string | null>;
  /** A list of `MeetingCacheEntry`; checked by its reader. */
  meetingCacheLoad: Command<NoArgs, unknown>;
  meetingCacheSave: Command<{ id: string; entry: MeetingCacheEntry | null }, Done>;
  meetingWindowShow: Command<NoArgs, Done>;
  meetingWindowHide: Command<NoArgs, Done>;
  /** The service's JSON answer, whatever it holds. */
  meetingsApi: Command<MeetingsApiArgs, unknown>;

  // settings
  getConfig: Command<NoArgs, Record<string, unknown> | null>;
  saveConfig: Command<{ config: Readonly<Record<string, unknown>> }, Done>;
  /** Lays the changed keys over the stored record; answers the record as get_config does. */
  updateConfig: Command<{ changes: Readonly<Record<string, unknown>> }, Record<string, unknown> | null>;
  getAutostart: Command<NoArgs, boolean>;
  setAutostart: Command<{ enabled: boolean }, Done>;
  checkInputDevicePresent: Command<NoArgs, boolean>;
  audioInputs: Command<NoArgs, { devices?: unknown; status?: AudioInputStatus | null } | null>;
  setTheme: Command<{ theme: string }, Done>;
  setHotkey: Command<{ name: string }, Done>;
  startHotkeyCapture: Command<NoArgs, Done>;
  pollHotkeyCapture: Command<NoArgs, string | null>;
  startComboHotkeyCapture: Command<NoArgs, Done>;
  pollComboHotkeyCapture: Command<NoArgs, unknown>;
  setComboHotkey: Command<{ name: string; combo: Combo }, Done>;
  openLogDir: Command<NoArgs, Done>;

  // dictionary tab
  addGlossaryEntry: Command<{ term: string; category: string; altForms: readonly string[]; description: string }, Done>;
  removeGlossaryEntry: Command<{ id: string }, Done>;
  /** A JSON file's content goes as it is, so `entries` is whatever the file held. */
  importGlossary: Command<{ entries: unknown }, Done>;
  getDictionary: Command<NoArgs, unknown>;
  /** Why the dictionary cannot be used, or null while it can. */
  getDictionaryProblem: Command<NoArgs, string | null>;
  addDictionaryEntry: Command<{ spoken: string; corrected: string }, Done>;
  removeDictionaryEntry: Command<{ id: number }, Done>;

  // updates and quitting
  storeInstall: Command<NoArgs, boolean>;
  setUpdateAvailable: Command<{ version: string }, Done>;
  exitBusy: Command<NoArgs, ExitBusy | null>;
  quitApp: Command<NoArgs, Done>;
  updaterCheck: Command<NoArgs, UpdateFound | null>;
  updaterDownloadAndInstall: Command<NoArgs, UpdateStaged | null>;

  // feedback dialog
  /** The draft's items; checked by their reader. */
  feedbackDraft: Command<NoArgs, unknown>;
  /** Takes its attachment as the raw request body, see `Core.invokeBytes`. */
  feedbackDraftAdd: Command<NoArgs, unknown>;
  feedbackDraftBytes: Command<{ id: string }, ArrayBuffer>;
  feedbackDraftRemove: Command<{ id: string }, Done>;
  feedbackDraftClear: Command<NoArgs, Done>;
  feedbackDrops: Command<{ enabled: boolean }, Done>;
  feedbackCapabilities: Command<NoArgs, FeedbackCapabilities | null>;
  feedbackVoiceStart: Command<NoArgs, Done>;
  feedbackVoiceLevel: Command<NoArgs, { elapsed_ms?: unknown; level?: unknown } | null>;
  feedbackVoiceStop: Command<NoArgs, VoiceNoteStopped | null>;
  feedbackVoiceCancel: Command<NoArgs, Done>;
  feedbackTranscribe: Command<{ id: string }, string | null>;
  feedbackRecordStart: Command<{ withVoice: boolean }, Done>;
  feedbackRecordStatus: Command<NoArgs, { recording?: unknown; elapsed_ms?: unknown } | null>;
  feedbackRecordStop: Command<NoArgs, { silent?: unknown; duration_ms?: unknown } | null>;
  feedbackRecordCancel: Command<NoArgs, Done>;
  feedbackCaptureScreen: Command<NoArgs, unknown>;
  feedbackDiagnostics: Command<NoArgs, FeedbackDiagnostics | null>;
  feedbackSend: Command<{ kind: string; body: string; diagnostics: FeedbackDiagnostics | null }, { id?: unknown } | null>;
}

export const k_command_names = {
  getTheme: "get_theme",
  errorReports: "error_reports",
  webviewKey: "webview_key",
  writeLog: "plugin:log|log",
  restartApp: "plugin:process|restart",
  startDragging: "plugin:window|start_dragging",
  setWindowSize: "plugin:window|set_size",
  centerWindow: "plugin:window|center",
  setWindowTitle: "plugin:window|set_title",
  hideWindow: "plugin:window|hide",

  authState: "auth_state",
  hadAccount: "had_account",
  getOnboardingCompleted: "get_onboarding_completed",
  checkAccessibility: "check_accessibility",
  checkMicrophonePermission: "check_microphone_permission",
  getAccountInfo: "get_account_info",
  recordingsNotice: "recordings_notice",
  ackRecordingsNotice: "ack_recordings_notice",
  getHotkey: "get_hotkey",
  getRecordingMode: "get_recording_mode",
  meetingSetupStatus: "meeting_setup_status",
  openUrl: "open_url",

  startSignIn: "start_sign_in",
  cancelSignIn: "cancel_sign_in",
  signOut: "sign_out",
  signOutCheck: "sign_out_check",
  deleteAccount: "delete_account",
  setUserRoles: "set_user_roles",
  setUserProfile: "set_user_profile",
  getGlossary: "get_glossary",
  getTeamMembers: "get_team_members",
  openMicrophoneSettings: "open_microphone_settings",
  openAccessibilitySettings: "open_accessibility_settings",
  testHotkeyTap: "test_hotkey_tap",

  systemCheck: "system_check",
  setPillVisible: "set_pill_visible",
  setOnboardingCompleted: "set_onboarding_completed",
  cancelRecording: "cancel_recording",

  getHistory: "get_history",
  historyCount: "history_count",
  deleteHistoryEntry: "delete_history_entry",
  clearHistory: "clear_history",
  undoHistoryDelete: "undo_history_delete",
  syncSnippets: "sync_snippets",
  openRewritePrompt: "open_rewrite_prompt",
  pasteText: "paste_text",

  getLanguage: "get_language",
  getTranslateMode: "get_translate_mode",
  setTranslateMode: "set_translate_mode",
  showTranslateMenu: "show_translate_menu",
  closeTranslateMenu: "close_translate_menu",
  getTranslatePreview: "get_translate_preview",
  closeTranslatePreview: "close_translate_preview",

  getRewriteText: "get_rewrite_text",
  getRewriteContext: "get_rewrite_context",
  getComboHotkeys: "get_combo_hotkeys",
  rewriteText: "rewrite_text",
  closeRewritePrompt: "close_rewrite_prompt",

  getPillState: "get_pill_state",
  setOverlayCompact: "set_overlay_compact",
  overlayRepaint: "overlay_repaint",
  showPillMeter: "show_pill_meter",
  hidePillMeter: "hide_pill_meter",
  stopAndTranscribe: "stop_and_transcribe",
  undoRewrite: "undo_rewrite",
  showMainWindow: "show_main_window_cmd",
  meetingSetLanguage: "meeting_set_language",
  meetingStop: "meeting_stop",
  setAudioInput: "set_audio_input",

  meetingListLocal: "meeting_list_local",
  meetingDelete: "meeting_delete",
  meetingKeepLocal: "meeting_keep_local",
  meetingStart: "meeting_start",
  meetingPause: "meeting_pause",
  meetingResume: "meeting_resume",
  meetingSetNotesLanguage: "meeting_set_notes_language",
  meetingSetOption: "meeting_set_option",
  meetingRequestPermissions: "meeting_request_permissions",
  meetingCalendarSet: "meeting_calendar_set",
  meetingCalendarNever: "meeting_calendar_never",
  meetingCallOffer: "meeting_call_offer",
  meetingCacheLoad: "meeting_cache_load",
  meetingCacheSave: "meeting_cache_save",
  meetingWindowShow: "meeting_window_show",
  meetingWindowHide: "meeting_window_hide",
  meetingsApi: "meetings_api",

  getConfig: "get_config",
  saveConfig: "save_config",
  updateConfig: "update_config",
  getAutostart: "get_autostart",
  setAutostart: "set_autostart",
  checkInputDevicePresent: "check_input_device_present",
  audioInputs: "audio_inputs",
  setTheme: "set_theme",
  setHotkey: "set_hotkey",
  startHotkeyCapture: "start_hotkey_capture",
  pollHotkeyCapture: "poll_hotkey_capture",
  startComboHotkeyCapture: "start_combo_hotkey_capture",
  pollComboHotkeyCapture: "poll_combo_hotkey_capture",
  setComboHotkey: "set_combo_hotkey",
  openLogDir: "open_log_dir",

  addGlossaryEntry: "add_glossary_entry",
  removeGlossaryEntry: "remove_glossary_entry",
  importGlossary: "import_glossary",
  getDictionary: "get_dictionary",
  getDictionaryProblem: "get_dictionary_problem",
  addDictionaryEntry: "add_dictionary_entry",
  removeDictionaryEntry: "remove_dictionary_entry",

  storeInstall: "store_install",
  setUpdateAvailable: "set_update_available",
  exitBusy: "exit_busy",
  quitApp: "quit_app",
  updaterCheck: "plugin:updater|check",
  updaterDownloadAndInstall: "plugin:updater|download_and_install",

  feedbackDraft: "feedback_draft",
  feedbackDraftAdd: "feedback_draft_add",
  feedbackDraftBytes: "feedback_draft_bytes",
  feedbackDraftRemove: "feedback_draft_remove",
  feedbackDraftClear: "feedback_draft_clear",
  feedbackDrops: "feedback_drops",
  feedbackCapabilities: "feedback_capabilities",
  feedbackVoiceStart: "feedback_voice_start",
  feedbackVoiceLevel: "feedback_voice_level",
  feedbackVoiceStop: "feedback_voice_stop",
  feedbackVoiceCancel: "feedback_voice_cancel",
  feedbackTranscribe: "feedback_transcribe",
  feedbackRecordStart: "feedback_record_start",
  feedbackRecordStatus: "feedback_record_status",
  feedbackRecordStop: "feedback_record_stop",
  feedbackRecordCancel: "feedback_record_cancel",
  feedbackCaptureScreen: "feedback_capture_screen",
  feedbackDiagnostics: "feedback_diagnostics",
  feedbackSend: "feedback_send",
} as const satisfies Record<keyof Commands, string>;

/** Events without a payload carry null. */
type Signal = null;

export interface Events {
  // every window
  coreLog: { level?: unknown; message?: unknown } | null;
  themeChanged: string;
  panelShown: string;

  // main window
  authChanged: AuthRecord | null;
  authRequired: { message?: unknown; expired?: unknown } | null;
  authError: { kind?: unknown; message?: unknown } | null;
  accountForgotten: Signal;
  accessibilityStatus: boolean;
  mainWindowOpened: Signal;
  historyChanged: Signal;
  navigate: string;
  settingsActiveTab: string;
  meetingsEnabled: boolean;
  meetingStartRequest: { app?: unknown; title?: unknown; kind?: unknown } | null;
  meetingState: { id?: unknown; state?: unknown; title?: unknown; kind?: unknown; elapsed_ms?: unknown; started_ms?: unknown; warnings?: unknown } | null;
  meetingLevels: { id?: unknown; me?: unknown; them?: unknown; elapsed_ms?: unknown } | null;
  meetingUpload: { state?: unknown; pending?: unknown } | null;
  meetingLanguage: string | null;
  /** The call application of a new offer, or null when the offer is gone. */
  callOffer: string | null;
  recordingModeChanged: string;
  audioInput: AudioInputStatus | null;
  correctionLearned: Signal;

  installUpdate: Signal;
  quitRequested: Signal;

  // dictation, heard by the main window and the pill
  recordingStarted: Signal;
  recordingProcessing: Signal;
  recordingAutoStopped: Signal;
  recordingError: string;
  transcriptionComplete: string;
  transcriptionSilenced: string | null;
  hotkeyChanged: string;
  languageChanged: string;
  /** The JSON text of a code pair or of null. */
  translateModeChanged: string;

  // recording pill
  recordingNoAudio: Signal;
  recordingAudioOk: Signal;
  recordingTooShort: Signal;
  pasteResult: { outcome?: unknown; words?: unknown } | null;
  rewriteApplied: Signal;
  rewriteUnchanged: Signal;
  callSuggestion: { kind?: unknown; app?: unknown } | null;
  cursorOverPill: Signal;
  cursorAwayFromPill: Signal;
  cursorNearPill: Signal;
  cursorFarFromPill: Signal;
  /** One level, or a few read one core tick apart, oldest first. */
  audioLevel: number | string | number[];

  // feedback dialog
  /** The error codes of dropped files the draft refused, possibly none. */
  feedbackDraftChanged: unknown;
  dragEnter: Signal;
  dragLeave: Signal;
  dragDrop: Signal;
}

export const k_event_names = {
  coreLog: "log://log",
  themeChanged: "theme-changed",
  panelShown: "panel-shown",

  authChanged: "auth-changed",
  authRequired: "auth-required",
  authError: "auth-error",
  accountForgotten: "account-forgotten",
  accessibilityStatus: "accessibility-status",
  mainWindowOpened: "main-window-opened",
  historyChanged: "history-changed",
  navigate: "navigate",
  settingsActiveTab: "settings-active-tab",
  meetingsEnabled: "meetings-enabled",
  meetingStartRequest: "meeting-start-request",
  meetingState: "meeting-state",
  meetingLevels: "meeting-levels",
  meetingUpload: "meeting-upload",
  meetingLanguage: "meeting-language",
  callOffer: "call-offer",
  recordingModeChanged: "recording-mode-changed",
  audioInput: "audio-input",
  correctionLearned: "correction-learned",

  installUpdate: "install-update",
  quitRequested: "quit-requested",

  recordingStarted: "recording-started",
  recordingProcessing: "recording-processing",
  recordingAutoStopped: "recording-auto-stopped",
  recordingError: "recording-error",
  transcriptionComplete: "transcription-complete",
  transcriptionSilenced: "transcription-silenced",
  hotkeyChanged: "hotkey-changed",
  languageChanged: "language-changed",
  translateModeChanged: "translate-mode-changed",

  recordingNoAudio: "recording-no-audio",
  recordingAudioOk: "recording-audio-ok",
  recordingTooShort: "recording-too-short",
  pasteResult: "paste-result",
  rewriteApplied: "rewrite-applied",
  rewriteUnchanged: "rewrite-unchanged",
  callSuggestion: "call-suggestion",
  cursorOverPill: "cursor-over-pill",
  cursorAwayFromPill: "cursor-away-from-pill",
  cursorNearPill: "cursor-near-pill",
  cursorFarFromPill: "cursor-far-from-pill",
  audioLevel: "audio-level",

  feedbackDraftChanged: "feedback-draft-changed",
  dragEnter: "drag-enter",
  dragLeave: "drag-leave",
  dragDrop: "drag-drop",
} as const satisfies Record<keyof Events, string>;

export type CommandKey = keyof Commands;
export type EventKey = keyof Events;
export type ArgsOf<K extends CommandKey> = Commands[K]["args"];
export type AnswerOf<K extends CommandKey> = Commands[K]["answer"];
export type PayloadOf<K extends EventKey> = Events[K];
