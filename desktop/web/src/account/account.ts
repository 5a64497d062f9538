/**
 * The front end's sign-in helpers and the account texts that need no user
 * interface: the sign-in code, names and initials, the words used and the
 * summary of work that is not on the account yet.
 */

import type { Unlisten } from "../bridge";
import type { Core } from "../core/channel";
import type { UnsentWork } from "../core/catalogue";
import { parseAuthState, type AuthState } from "../main/shell";

export type Provider = "google" | "apple" | "email";

/** Without a limit of its own an account has the free allowance. */
export const k_free_words = 1000;

export interface SignInTicket {
  code: string;
  url: string;
}

export interface UnsentSummary {
  dictations: number;
  unsent: number;
  meetings: number;
  recording: boolean;
}

export const k_nothing_unsent: UnsentSummary = { dictations: 0, unsent: 0, meetings: 0, recording: false };

const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0);

export function parseUnsent(value: UnsentWork | null | undefined): UnsentSummary {
  if (value === null || typeof value !== "object") return k_nothing_unsent;
  return {
    dictations: count(value.dictations),
    unsent: count(value.unsent),
    meetings: count(value.meetings),
    recording: value.recording === true,
  };
}

export async function authState(core: Core): Promise<AuthState> {
  return parseAuthState(await core.invoke("authState"));
}

export async function startSignIn(core: Core, provider: Provider): Promise<SignInTicket> {
  const answer = await core.invoke("startSignIn", { provider });
  return {
    code: typeof answer?.code === "string" ? answer.code : "",
    url: typeof answer?.url === "string" ? answer.url : "",
  };
}

export async function cancelSignIn(core: Core): Promise<void> {
  await core.invoke("cancelSignIn");
}

/** Null once signed out; the unsent work when the core waits for a forced sign-out. */
export async function signOut(core: Core, force = false): Promise<UnsentSummary | null> {
  const answer = await core.invoke("signOut", { force });
  return answer === null || typeof answer !== "object" ? null : parseUnsent(answer);
}

export async function signOutCheck(core: Core): Promise<UnsentSummary> {
  return parseUnsent(await core.invoke("signOutCheck"));
}

export type DeletionResult = "pending" | "deleted";

export async function deleteAccount(core: Core): Promise<DeletionResult> {
  return (await core.invoke("deleteAccount")) === "pending" ? "pending" : "deleted";
}

export function onAuthChanged(core: Core, handler: (auth: AuthState) => void): Promise<Unlisten> {
  return core.listen("authChanged", (payload) => handler(parseAuthState(payload)));
}

export interface AuthError {
  kind: string;
  message: string;
}

export function onAuthError(core: Core, handler: (error: AuthError) => void): Promise<Unlisten> {
  return core.listen("authError", (payload) =>
    handler({
      kind: typeof payload?.kind === "string" ? payload.kind : "",
      message: typeof payload?.message === "string" ? payload.message : "",
    }),
  );
}

export function onAuthRequired(core: Core, handler: (message: string, expired: boolean) => void): Promise<Unlisten> {
  return core.listen("authRequired", (payload) =>
    handler(typeof payload?.message === "string" ? payload.message : "", payload?.expired === true),
  );
}

/** Letters and digits only, upper case; six of them read as "ABC-123". */
export function signInCode(code: string): string {
  const clean = code.replace(/[^\p{L}\p{N}]/gu, "").toUpperCase();
  const chars = [...clean];
  return chars.length === 6 ? `${chars.slice(0, 3).join("")}-${chars.slice(3).join("")}` : clean;
}

/** How the sign-in code is read out: its characters one by one. */
export function signInCodeName(code: string): string {
  return `Code ${[...signInCode(code).replace("-", "")].join(" ")}`;
}

const words = (text: string | null | undefined): string[] => (text ?? "").trim().split(/\s+/u).filter((word) => word !== "");

const capitalised = (text: string): string => {
  const [first = "", ...rest] = [...text];
  return first.toUpperCase() + rest.join("");
};

/** The first word of the name, else the e-mail's local part up to its first separator. */
export function firstName(auth: Pick<AuthState, "name" | "email">): string | null {
  const [first] = words(auth.name);
  if (first !== undefined) return first;
  const email = (auth.email ?? "").trim();
  const at = email.indexOf("@");
  const local = (at >= 0 ? email.slice(0, at) : email).split(/[._-]/u)[0] ?? "";
  return local === "" ? null : capitalised(local);
}

/** Two letters for an avatar without a picture. */
export function initials(name: string | null | undefined, email: string | null | undefined): string {
  const parts = words(name);
  if (parts.length > 0) return parts.slice(0, 2).map((word) => [...word][0]!.toUpperCase()).join("");
  const mail = [...(email ?? "").trim()];
  return mail.length > 0 ? mail.slice(0, 2).join("").toUpperCase() : "?";
}

export function wordsUsed(auth: Pick<AuthState, "words_left">): number | null {
  return typeof auth.words_left === "number" ? Math.max(0, k_free_words - auth.words_left) : null;
}

const k_unsent_nouns: ReadonlyArray<readonly [keyof Omit<UnsentSummary, "recording">, string, string]> = [
  ["dictations", "dictation", "dictations"],
  ["unsent", "recording to transcribe", "recordings to transcribe"],
  ["meetings", "meeting", "meetings"],
];

/** "2 dictations, 1 meeting": the non-zero counts in their order; empty when nothing is left. */
export function unsentSummary(summary: Omit<UnsentSummary, "recording">): string {
  return k_unsent_nouns
    .filter(([key]) => summary[key] > 0)
    .map(([key, one, many]) => `${summary[key]} ${summary[key] === 1 ? one : many}`)
    .join(", ");
}

export type SignInErrorKind = "update_required" | "offline" | "denied" | "expired" | "server";

/**
 * The core's sentences for a failed sign-in, word for word, by kind. They
 * name no kind themselves, so the words below could not tell them apart.
 */
const k_core_sign_in_failures: ReadonlyMap<string, SignInErrorKind> = new Map([
  ["You're offline. Vesk needs the internet to sign in.", "offline"],
  ["Can't reach Plinox. Checking again…", "offline"],
  ["That sign-in link expired. Start again.", "expired"],
  ["That sign-in could not be completed. Start again.", "denied"],
  ["Something went wrong on our side. Start again.", "server"],
  ["This version of Vesk can no longer sign in. Please update Vesk.", "update_required"],
]);

/** What a failed "start_sign_in" means: one of the core's sentences, else the error's kind or its text. */
export function classifySignInError(error: unknown): SignInErrorKind {
  const kind = error !== null && typeof error === "object" && "kind" in error ? (error as { kind: unknown }).kind : error;
  const known = k_core_sign_in_failures.get(String(kind));
  if (known !== undefined) return known;
  const lower = String(kind).toLowerCase();
  if (lower.includes("update_required") || lower.includes("update required")) return "update_required";
  if (["offline", "network", "connect", "dns"].some((part) => lower.includes(part))) return "offline";
  if (lower.includes("denied")) return "denied";
  if (lower.includes("expired")) return "expired";
  return "server";
}

/** An error's text for the screen. */
export function errorText(error: unknown): string {
  if (error !== null && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  return String(error);
}
