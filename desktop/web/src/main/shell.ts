/** The main window's rules that need no user interface: the gate, navigation and account checks. */

import { defaultMeetingTitle, formatClock, type ClockFormat } from "../meetings/model";

export interface AuthState {
  signed_in: boolean;
  email: string | null;
  name: string | null;
  plan: string | null;
  words_left: number | null;
}

export const k_signed_out: AuthState = { signed_in: false, email: null, name: null, plan: null, words_left: null };

/** Anything that is not an auth record counts as signed out. */
export function parseAuthState(value: unknown): AuthState {
  if (value === null || typeof value !== "object") return k_signed_out;
  const record = value as Partial<AuthState>;
  return { ...k_signed_out, ...record, signed_in: record.signed_in === true };
}

export type OnboardingReason = "first" | "again" | "migrate" | "out" | "deleted" | "deleted_pending";

export interface GateInput {
  auth: AuthState | null;
  accessibility: boolean | null;
  microphone: boolean | null;
  onboarded: boolean | null;
  finishedNow: boolean;
}

/** The window shows "loading" until all four answers are in. */
export function isLoading(input: GateInput): boolean {
  return input.auth === null || input.accessibility === null || input.microphone === null || input.onboarded === null;
}

export function showsOnboarding(input: GateInput): boolean {
  if (input.auth === null) return false;
  return !input.auth.signed_in || (!input.finishedNow && input.onboarded === false);
}

/** A first run on a computer that already finished onboarding is a return, or a move from the old app. */
export function onboardingReason(stored: OnboardingReason, onboarded: boolean | null, hadAccount: boolean): OnboardingReason {
  if (stored === "first" && onboarded === true) return hadAccount ? "again" : "migrate";
  return stored;
}

export function reasonAfterAccountDeleted(result: unknown): OnboardingReason {
  return result === "pending" ? "deleted_pending" : "deleted";
}

export interface MeetingRequest {
  to: string;
  n: number;
  req?: unknown;
}

export type Navigation =
  | { kind: "meetings"; request: MeetingRequest }
  | { kind: "settings"; tab: string | null }
  | { kind: "feedback" }
  | { kind: "none" };

const k_meetings_prefix = "meetings";
const k_meetings_target_from = "meetings:".length;
const k_settings_prefix = "settings";

/** What a "navigate" payload asks of the shell. */
export function navigationFor(payload: unknown, now: number): Navigation {
  const text = typeof payload === "string" ? payload : "";
  if (text.startsWith(k_meetings_prefix)) {
    return { kind: "meetings", request: { to: text.slice(k_meetings_target_from), n: now } };
  }
  if (text.startsWith(k_settings_prefix)) {
    const colon = text.indexOf(":", 1);
    return { kind: "settings", tab: colon >= 1 ? text.slice(colon + 1) : null };
  }
  if (text === "feedback") return { kind: "feedback" };
  return { kind: "none" };
}

/** A call detected by the core arrives as {app}; it becomes a titled call request. */
export function meetingStartRequest(payload: unknown, now: number, clock: ClockFormat = formatClock): MeetingRequest {
  let req = payload;
  if (payload !== null && typeof payload === "object") {
    const record = payload as Record<string, unknown>;
    if (typeof record.app === "string" && record.title === undefined) {
      req = { title: defaultMeetingTitle(now, record.app, clock), kind: "call" };
    }
  }
  return { to: "start", req, n: now };
}

/** A quota error goes once the account is on the paid tier or has words left this month. */
export function quotaLifted(account: unknown): boolean {
  if (account === null || typeof account !== "object") return false;
  const user = (account as { user?: unknown }).user;
  if (user === null || typeof user !== "object") return false;
  const { tier, words_limit: limit, words_this_month: used } = user as Record<string, unknown>;
  if (tier === "pro") return true;
  return typeof limit === "number" && limit > (typeof used === "number" ? used : 0);
}

export interface BusySnapshot {
  busy: boolean;
  meeting: boolean;
  ready: boolean;
  updating: boolean;
}

const k_live_meeting_states: ReadonlySet<string> = new Set(["recording", "paused", "stopping"]);

export function meetingIsLive(meetingState: unknown): boolean {
  if (meetingState === null || typeof meetingState !== "object") return false;
  const state = (meetingState as { state?: unknown }).state;
  return typeof state === "string" && k_live_meeting_states.has(state);
}
