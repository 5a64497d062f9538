/**
 * Where meeting data lives and how it becomes one list: the core's local
 * meetings, the service (only through the core's proxy command), the core's
 * on-disk cache of server details, and this web view's local storage for what
 * the user adds here. The screens call these operations and decide themselves
 * what to show of a failure.
 */

import type { Unlisten } from "../bridge";
import type { MeetingStarted, PayloadOf } from "../core/catalogue";
import type { Core } from "../core/channel";
import { logError } from "../log";
import {
  chunkId,
  chunkLines,
  fields,
  isDroppedChunk,
  isFeatureAbsent,
  listProblemOf,
  listRetryDelayOf,
  meetingFromCache,
  meetingFromLocal,
  meetingFromServer,
  newConsentRecord,
  parseConsentRecord,
  parseLocalMeetings,
  parseStoredMeeting,
  serverUpdatedAt,
  withStored,
  type ConsentRecord,
  type Fields,
  type ListProblem,
  type LocalMeeting,
  type MeetingKind,
  type MeetingView,
  type StoredMeeting,
  type TranscriptLine,
} from "./model";

function logUnlessAbsent(prefix: string, error: unknown): void {
  if (!isFeatureAbsent(error)) logError(`${prefix}${String(error)}`);
}

// ---- the service, through the core's proxy

type Method = "GET" | "POST" | "PATCH" | "DELETE";

function api(core: Core, method: Method, path: string, body: unknown = null): Promise<unknown> {
  return core.invoke("meetingsApi", { method, path, body });
}

/** A path piece from an id, so that no id can reach another route. */
function piece(id: string | number): string {
  return encodeURIComponent(String(id));
}

const k_list_page = 500;
const k_list_pages = 20;

/** Every meeting the service lists for the account, without the deleted ones; a later page's copy wins. */
export async function fetchServerMeetings(core: Core): Promise<Fields[]> {
  const byId = new Map<string, Fields>();
  let cursor: unknown = 0;
  for (let page = 0; page < k_list_pages; page++) {
    const answer = fields(await api(core, "GET", `/meetings?since=${piece(String(cursor))}&limit=${k_list_page}`));
    const meetings = Array.isArray(answer?.meetings) ? answer.meetings : [];
    for (const meeting of meetings.map(fields)) {
      if (meeting !== null && typeof meeting.id === "string") byId.set(meeting.id, meeting);
    }
    if (answer?.has_more !== true || (typeof answer.cursor !== "string" && typeof answer.cursor !== "number")) break;
    cursor = answer.cursor;
  }
  return [...byId.values()].filter((meeting) => meeting.deleted_at === undefined || meeting.deleted_at === null);
}

export function fetchServerMeeting(core: Core, id: string): Promise<unknown> {
  return api(core, "GET", `/meetings/${piece(id)}`);
}

export async function renameServerMeeting(core: Core, id: string, title: string): Promise<void> {
  await api(core, "PATCH", `/meetings/${piece(id)}`, { title });
}

export async function deleteServerMeeting(core: Core, id: string): Promise<void> {
  await api(core, "DELETE", `/meetings/${piece(id)}`);
}

/** Asks the service to write the notes of a meeting now. */
export async function requestNotes(core: Core, id: string): Promise<void> {
  await api(core, "POST", `/meetings/${piece(id)}/notes`);
}

export type TranscriptCursor = string | number | null;

export interface TranscriptUpdate {
  lines: TranscriptLine[];
  /** Chunks whose text the service took back: their earlier lines go. */
  dropped: string[];
  cursor: TranscriptCursor;
  /** How many seconds the transcript lags behind the recording. */
  behind_s: number;
}

/** The transcript lines written since a cursor; without one, all of them. */
export async function fetchTranscript(core: Core, id: string, cursor: TranscriptCursor): Promise<TranscriptUpdate> {
  const since = cursor === null || cursor === "" ? "" : `?since=${piece(cursor)}`;
  const answer = fields(await api(core, "GET", `/meetings/${piece(id)}/transcript${since}`));
  const chunks = (Array.isArray(answer?.chunks) ? answer.chunks : []).map(fields).filter((c): c is Fields => c !== null);
  const progress = fields(answer?.progress);
  const lag = progress?.lag_ms;
  const next = answer?.cursor;
  return {
    lines: chunks.flatMap(chunkLines),
    dropped: chunks.filter(isDroppedChunk).map(chunkId),
    cursor: typeof next === "string" || typeof next === "number" ? next : null,
    behind_s: progress?.pending === true && typeof lag === "number" && Number.isFinite(lag) ? Math.round(lag / 1000) : 0,
  };
}

/** A speaker of a meeting as the service's voice recognition sees it. */
export interface VoiceSpeaker {
  label: number;
  name: string;
  /** "ask" while the service only guesses. */
  level: string;
  person: string | null;
  /** "conversation" when the name came from what was said. */
  from: string | null;
}

/** A speaker the service cannot learn yet. */
export interface UnnamedVoice {
  label: number;
  reason: string;
  speech_ms: number;
  needed_ms: number;
}

export interface MeetingVoices {
  speakers: VoiceSpeaker[];
  unnamed: UnnamedVoice[];
}

function number(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function textOrNull(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function records(value: unknown): Fields[] {
  return Array.isArray(value) ? value.map(fields).filter((item): item is Fields => item !== null) : [];
}

export async function fetchVoices(core: Core, id: string): Promise<MeetingVoices> {
  const answer = fields(await api(core, "GET", `/meetings/${piece(id)}/voices`));
  return {
    speakers: records(answer?.speakers).map((s) => ({
      label: number(s.label),
      name: typeof s.name === "string" ? s.name : "",
      level: typeof s.level === "string" ? s.level : "",
      person: textOrNull(s.person),
      from: textOrNull(s.from),
    })),
    unnamed: records(answer?.unnamed).map((u) => ({
      label: number(u.label),
      reason: typeof u.reason === "string" ? u.reason : "",
      speech_ms: number(u.speech_ms),
      needed_ms: number(u.needed_ms),
    })),
  };
}

function resultOf(answer: unknown): string {
  const result = fields(answer)?.result;
  return typeof result === "string" ? result : "";
}

/** Names a speaker so the service learns the voice: "saved", "linked" or "too_short". */
export async function nameVoice(core: Core, id: string, label: number, name: string): Promise<string> {
  return resultOf(await api(core, "POST", `/meetings/${piece(id)}/voices`, { label, name }));
}

/** Answers the service's guess of who a speaker is: "linked" or another result. */
export async function answerVoice(core: Core, id: string, label: number, person: string, yes: boolean): Promise<string> {
  return resultOf(await api(core, "POST", `/meetings/${piece(id)}/voices/answer`, { label, person, yes }));
}

/** Someone the service recognises across meetings. */
export interface Participant {
  id: string;
  name: string;
  last_seen_ms: number | null;
  meetings: number;
  learning: boolean;
}

export interface Participants {
  people: Participant[];
  /** The last change that can still be undone. */
  undo: { name: string } | null;
}

export async function fetchParticipants(core: Core): Promise<Participants> {
  const answer = fields(await api(core, "GET", "/voices"));
  const undo = fields(answer?.undo);
  return {
    people: records(answer?.people)
      .filter((p) => typeof p.id === "string")
      .map((p) => ({
        id: p.id as string,
        name: typeof p.name === "string" ? p.name : "",
        last_seen_ms: typeof p.last_seen_ms === "number" ? p.last_seen_ms : null,
        meetings: number(p.meetings),
        learning: p.learning === true,
      })),
    undo: undo === null ? null : { name: typeof undo.name === "string" ? undo.name : "" },
  };
}

/** Takes back the last naming; true when the service undid something. */
export async function undoVoices(core: Core): Promise<boolean> {
  return fields(await api(core, "POST", "/voices/undo"))?.undone === true;
}

export async function renameParticipant(core: Core, personId: string, name: string): Promise<void> {
  await api(core, "PATCH", `/voices/${piece(personId)}`, { name });
}

/** Makes `other` the same person as `personId`. */
export async function mergeParticipants(core: Core, personId: string, other: string): Promise<void> {
  await api(core, "POST", `/voices/${piece(personId)}/merge`, { other });
}

export async function forgetParticipant(core: Core, personId: string): Promise<void> {
  await api(core, "DELETE", `/voices/${piece(personId)}`);
}

export async function forgetAllParticipants(core: Core): Promise<void> {
  await api(core, "DELETE", "/voices");
}

// ---- local storage of this web view

const k_kind_key = "vesk.meetings.kind";
const k_consent_key = "vesk.meetings.consent";
const k_meeting_prefix = "vesk.meetings.m.";

/** Local storage may be missing or refuse access; a read then finds nothing. */
function readStorage(key: string): string | null {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storedMeeting(id: string): StoredMeeting {
  return parseStoredMeeting(readStorage(k_meeting_prefix + id));
}

function withLocal(meeting: MeetingView): MeetingView {
  return withStored(meeting, storedMeeting(meeting.id));
}

/** The kind of meeting chosen last. */
export function rememberedKind(): MeetingKind {
  return readStorage(k_kind_key) === "in_person" ? "in_person" : "call";
}

export function rememberKind(kind: MeetingKind): void {
  try {
    globalThis.localStorage.setItem(k_kind_key, kind);
  } catch (error) {
    logError(`[meetings] remember kind failed: ${String(error)}`);
  }
}

/** The accepted consent introduction, or null while it has to be shown. */
export function consentRecord(): ConsentRecord | null {
  return parseConsentRecord(readStorage(k_consent_key));
}

/** Remembers that the consent introduction was accepted; throws when it cannot be stored. */
export function acceptConsent(note: string, remind: boolean, now: number): ConsentRecord {
  const record = newConsentRecord(note, remind, now);
  globalThis.localStorage.setItem(k_consent_key, JSON.stringify(record));
  return record;
}

/** Stores the user's additions to a meeting; a new title also goes to the service. */
export async function updateLocalMeeting(core: Core, id: string, patch: StoredMeeting): Promise<void> {
  const stored = storedMeeting(id);
  if (patch.own_notes !== undefined) stored.own_notes = patch.own_notes;
  if (patch.consent !== undefined) stored.consent = patch.consent;
  if (patch.speakers !== undefined) stored.speakers = patch.speakers;
  if (patch.title !== undefined) stored.title = patch.title;
  globalThis.localStorage.setItem(k_meeting_prefix + id, JSON.stringify(stored));
  if (patch.title === undefined) return;
  try {
    await renameServerMeeting(core, id, patch.title);
  } catch (error) {
    if (!isFeatureAbsent(error)) throw error;
  }
}

// ---- the details cache

interface DetailsCache {
  meetings: Map<string, MeetingView>;
  /** The service's `updated_at` of each copy, to see which copies are out of date. */
  updated: Map<string, unknown>;
  load: Promise<void> | null;
}

const cache: DetailsCache = { meetings: new Map(), updated: new Map(), load: null };

/** Reads the saved copies once per page; every caller shares that one read. */
function loadCache(core: Core): Promise<void> {
  cache.load ??= core.invoke("meetingCacheLoad").then(
    (entries) => {
      for (const entry of Array.isArray(entries) ? entries.map(fields) : []) {
        const meeting = meetingFromCache(entry?.meeting);
        if (meeting === null || cache.meetings.has(meeting.id)) continue;
        cache.meetings.set(meeting.id, meeting);
        cache.updated.set(meeting.id, entry?.updated_at ?? null);
      }
    },
    (error: unknown) => logUnlessAbsent("[meetings] saved details unreadable: ", error),
  );
  return cache.load;
}

async function saveDetail(core: Core, meeting: MeetingView, updatedAt: unknown): Promise<void> {
  cache.meetings.set(meeting.id, meeting);
  cache.updated.set(meeting.id, updatedAt);
  try {
    await core.invoke("meetingCacheSave", { id: meeting.id, entry: { meeting, updated_at: updatedAt } });
  } catch (error) {
    logUnlessAbsent("[meetings] save details failed: ", error);
  }
}

async function forgetDetail(core: Core, id: string): Promise<void> {
  cache.meetings.delete(id);
  cache.updated.delete(id);
  try {
    await core.invoke("meetingCacheSave", { id, entry: null });
  } catch (error) {
    logUnlessAbsent("[meetings] forget details failed: ", error);
  }
}

// ---- the merged list

interface LastListing {
  problem: ListProblem | null;
  retryDelay: number | null;
}

const last: LastListing = { problem: null, retryDelay: null };

/** Why the last server listing failed, as the screens tell it; null when it did not or nothing is to be said. */
export function listProblem(): ListProblem | null {
  return last.problem;
}

/** After a rate-limited listing, when to list again (ms); null otherwise. */
export function listRetryDelay(): number | null {
  return last.retryDelay;
}

const k_refresh_max = 30;
const k_detailed_states: ReadonlySet<string> = new Set(["ready", "failed"]);

function startedAt(meeting: Fields): number {
  return meetingFromServer(meeting)?.started_at ?? 0;
}

/** Brings the saved details of the finished server meetings up to date, the latest first. */
async function refreshDetails(core: Core, server: Fields[]): Promise<void> {
  const stale = server
    .filter((meeting) => typeof meeting.status === "string" && k_detailed_states.has(meeting.status))
    .filter((meeting) => !cache.meetings.has(meeting.id as string) || cache.updated.get(meeting.id as string) !== (meeting.updated_at ?? null))
    .sort((a, b) => startedAt(b) - startedAt(a))
    .slice(0, k_refresh_max);
  await Promise.all(
    stale.map(async (listed) => {
      try {
        const detail = await fetchServerMeeting(core, listed.id as string);
        const meeting = meetingFromServer(detail);
        if (meeting !== null) await saveDetail(core, meeting, serverUpdatedAt(detail) ?? listed.updated_at ?? null);
      } catch (error) {
        logUnlessAbsent("[meetings] detail failed: ", error);
      }
    }),
  );
}

type ServerListing = { ok: true; meetings: Fields[] } | { ok: false };

async function listServer(core: Core): Promise<ServerListing> {
  try {
    const meetings = await fetchServerMeetings(core);
    last.problem = null;
    last.retryDelay = null;
    return { ok: true, meetings };
  } catch (error) {
    last.problem = listProblemOf(error);
    last.retryDelay = listRetryDelayOf(error);
    logUnlessAbsent("[meetings] server list failed: ", error);
    return { ok: false };
  }
}

/** A local meeting over its server copy: the service knows the notes, this computer knows what records and what is here. */
function mergeLocal(local: LocalMeeting, base: MeetingView, serverStatus: string): MeetingView {
  const own = meetingFromLocal(local);
  const finished = local.status === "finished";
  const keepLocal = !finished || serverStatus === "" || serverStatus === "recording";
  return {
    ...base,
    status: keepLocal ? own.status : serverStatus,
    duration_ms: finished ? base.duration_ms : own.duration_ms,
    ended_at: finished ? base.ended_at : own.ended_at,
    audio_until: own.audio_until,
    upload: own.upload,
    stop_reason: own.stop_reason,
  };
}

/** Every meeting of this computer and of the service, the local ones first, with what the user added here. */
export async function loadMeetings(core: Core): Promise<MeetingView[]> {
  const [locals, listing] = await Promise.all([
    core.invoke("meetingListLocal").then(parseLocalMeetings),
    listServer(core),
    loadCache(core),
  ]);

  const server = new Map<string, Fields>(listing.ok ? listing.meetings.map((m) => [m.id as string, m]) : []);
  if (listing.ok) {
    for (const local of locals) {
      // The service no longer has what it once took in full.
      if (local.status === "finished" && local.upload === "done" && !server.has(local.id)) local.upload = "gone";
    }
    await Promise.all([...cache.meetings.keys()].filter((id) => !server.has(id)).map((id) => forgetDetail(core, id)));
    await refreshDetails(core, listing.meetings);
  }

  const localIds = new Set(locals.map((local) => local.id));
  const merged = locals.map((local) => {
    const cached = cache.meetings.get(local.id);
    const listed = server.get(local.id);
    const base = cached ?? (listed === undefined ? null : meetingFromServer(listed));
    if (base === null) return meetingFromLocal(local);
    const serverStatus = listing.ok ? (typeof listed?.status === "string" ? listed.status : "") : (cached?.status ?? "");
    return mergeLocal(local, base, serverStatus);
  });

  const elsewhere: MeetingView[] = [];
  if (listing.ok) {
    for (const [id, listed] of server) {
      if (localIds.has(id)) continue;
      const base = cache.meetings.get(id) ?? meetingFromServer(listed);
      if (base !== null) elsewhere.push({ ...base, status: typeof listed.status === "string" ? listed.status : "", audio_until: null });
    }
  } else {
    for (const [id, cached] of cache.meetings) if (!localIds.has(id)) elsewhere.push({ ...cached, audio_until: null });
  }
  return [...merged, ...elsewhere].map(withLocal);
}

/** One meeting with its details; the saved copy when the service cannot be reached, null when it lacks the feature. */
export async function openMeeting(core: Core, id: string): Promise<MeetingView | null> {
  let detail: unknown;
  try {
    detail = await fetchServerMeeting(core, id);
  } catch (error) {
    if (isFeatureAbsent(error)) return null;
    await loadCache(core);
    const saved = cache.meetings.get(id);
    if (saved === undefined) throw error;
    logError(`[meetings] get failed, showing the saved copy: ${String(error)}`);
    return withLocal(saved);
  }
  const meeting = meetingFromServer(detail);
  if (meeting === null) return null;
  await saveDetail(core, meeting, serverUpdatedAt(detail));
  return withLocal(meeting);
}

/** Deletes a meeting on this computer and on the service; what the user added here goes once both are done. */
export async function deleteMeeting(core: Core, id: string): Promise<void> {
  const results = await Promise.allSettled([core.invoke("meetingDelete", { id }), deleteServerMeeting(core, id)]);
  await forgetDetail(core, id);
  for (const result of results) {
    // A meeting that one side never had is deleted there as far as the user is concerned.
    if (result.status === "rejected" && !isFeatureAbsent(result.reason) && !String(result.reason).includes("invalid_meeting_id")) {
      throw result.reason;
    }
  }
  try {
    globalThis.localStorage.removeItem(k_meeting_prefix + id);
  } catch {
    // Without local storage nothing was kept for the meeting.
  }
}

/** Forgets every meeting this page knows of: the account's local data is gone. */
export function forgetLocalMeetings(): void {
  cache.meetings.clear();
  cache.updated.clear();
  cache.load = null;
  last.problem = null;
  last.retryDelay = null;
  try {
    const storage = globalThis.localStorage;
    const keys = Array.from({ length: storage.length }, (_, i) => storage.key(i));
    for (const key of keys) if (key?.startsWith(k_meeting_prefix)) storage.removeItem(key);
  } catch (error) {
    logError(`[meetings] forgetting local notes failed: ${String(error)}`);
  }
}

// ---- the core's meeting commands

export async function meetingsEnabled(core: Core): Promise<boolean> {
  try {
    return (await core.invoke("meetingSetupStatus"))?.enabled === true;
  } catch {
    return false;
  }
}

export function startMeeting(
  core: Core,
  title?: string,
  resumeId?: string,
  kind: MeetingKind = "call",
  language?: string,
): Promise<MeetingStarted | null> {
  const args: { title?: string; resumeId?: string; kind: string; language?: string } = { kind };
  if (title !== undefined) args.title = title;
  if (resumeId !== undefined) args.resumeId = resumeId;
  if (language !== undefined) args.language = language;
  return core.invoke("meetingStart", args);
}

/** The language the core settled on. */
export function setMeetingLanguage(core: Core, language: string): Promise<string> {
  return core.invoke("meetingSetLanguage", { language });
}

export async function stopMeeting(core: Core, id: string): Promise<void> {
  await core.invoke("meetingStop", { id });
}

export async function pauseMeeting(core: Core): Promise<void> {
  await core.invoke("meetingPause");
}

export async function resumeMeeting(core: Core): Promise<void> {
  await core.invoke("meetingResume");
}

export async function keepMeetingLocal(core: Core, id: string): Promise<void> {
  await core.invoke("meetingKeepLocal", { id });
}

/** Saves one meetings option; true when the core took it. */
export async function setMeetingOption(core: Core, key: string, value: string): Promise<boolean> {
  try {
    await core.invoke("meetingSetOption", { key, value });
    return true;
  } catch (error) {
    logUnlessAbsent(`[meetings] saving ${key} failed: `, error);
    return false;
  }
}

export async function showMeetingWindow(core: Core): Promise<void> {
  await core.invoke("meetingWindowShow");
}

export async function hideMeetingWindow(core: Core): Promise<void> {
  await core.invoke("meetingWindowHide");
}

// ---- what the core tells

type Listener<K extends Parameters<Core["listen"]>[0]> = (payload: PayloadOf<K>) => void;

export const onMeetingState = (core: Core, handler: Listener<"meetingState">): Promise<Unlisten> =>
  core.listen("meetingState", handler);
export const onMeetingLevels = (core: Core, handler: Listener<"meetingLevels">): Promise<Unlisten> =>
  core.listen("meetingLevels", handler);
export const onMeetingUpload = (core: Core, handler: Listener<"meetingUpload">): Promise<Unlisten> =>
  core.listen("meetingUpload", handler);
export const onMeetingLanguage = (core: Core, handler: Listener<"meetingLanguage">): Promise<Unlisten> =>
  core.listen("meetingLanguage", handler);
/** Only a payload of exactly true switches meetings on. */
export const onMeetingsEnabled = (core: Core, handler: (enabled: boolean) => void): Promise<Unlisten> =>
  core.listen("meetingsEnabled", (payload) => handler(payload === true));
export const onCallOffer = (core: Core, handler: Listener<"callOffer">): Promise<Unlisten> => core.listen("callOffer", handler);
export const onMeetingStartRequest = (core: Core, handler: Listener<"meetingStartRequest">): Promise<Unlisten> =>
  core.listen("meetingStartRequest", handler);
export const onAccountForgotten = (core: Core, handler: Listener<"accountForgotten">): Promise<Unlisten> =>
  core.listen("accountForgotten", handler);
