/*
 * The feedback dialog's fixed texts and the pure rules that turn the core's
 * answers into what the dialog shows.
 */

export const k_max_attachments = 6;
export const k_voice_limit_ms = 180_000;
export const k_recording_limit_ms = 60_000;
/** Above this many bytes of attachments the send button names the size. */
export const k_show_size_above = 2 * 1_048_576;
export const k_file_types = ".png,.jpg,.jpeg,.webp,.gif,.mov,.mp4,.webm,.ogg,.opus,.wav,.m4a,.pdf,.txt,.log";

export interface Kind {
  key: string;
  label: string;
  description: string;
  placeholder: string;
}

export const k_kinds: readonly Kind[] = [
  {
    key: "bug",
    label: "Bug",
    description: "Something is broken or gives a wrong result.",
    placeholder: "What did you do, what happened, and what did you expect?",
  },
  { key: "issue", label: "Issue", description: "It works, but it gets in your way.", placeholder: "What gets in your way, and when?" },
  {
    key: "change",
    label: "Change request",
    description: "Make something work differently.",
    placeholder: "What should work differently, and why?",
  },
  { key: "idea", label: "Idea", description: "Something Vesk doesn't do yet.", placeholder: "What would you like Vesk to do?" },
  {
    key: "finding",
    label: "Finding",
    description: "Something you noticed that we should know.",
    placeholder: "What did you notice, and where?",
  },
];

/** The label of a kind in the reports list; a kind this version does not know shows its key. */
export function kindLabel(key: string): string {
  if (key === "enhancement") return "Enhancement";
  return k_kinds.find((kind) => kind.key === key)?.label ?? key;
}

const k_state_labels: Readonly<Record<string, string>> = { new: "Sent", read: "Read", actioned: "Done", declined: "Closed" };

export function stateLabel(state: string): string {
  return k_state_labels[state] ?? state;
}

export function reference(id: string): string {
  return "#" + id.slice(0, 8);
}

export type Role = "voice" | "screenshot" | "recording" | "file";

export interface DraftItem {
  id: string;
  role: Role;
  name: string;
  mime: string;
  bytes: number;
  duration_ms: number | null;
}

const k_role_labels: Readonly<Record<Role, string>> = {
  voice: "Voice note",
  screenshot: "Screenshot",
  recording: "Screen recording",
  file: "File",
};

export function roleLabel(role: Role): string {
  return k_role_labels[role];
}

const isRole = (value: unknown): value is Role =>
  value === "voice" || value === "screenshot" || value === "recording" || value === "file";

/** The draft as the core answers it; null and entries that are not items read as none. */
export function draftItems(answer: unknown): DraftItem[] {
  if (!Array.isArray(answer)) return [];
  const items: DraftItem[] = [];
  for (const raw of answer) {
    if (typeof raw !== "object" || raw === null) continue;
    const item = raw as Record<string, unknown>;
    if (typeof item.id !== "string" || !isRole(item.role)) continue;
    items.push({
      id: item.id,
      role: item.role,
      name: typeof item.name === "string" ? item.name : "",
      mime: typeof item.mime === "string" ? item.mime : "",
      bytes: typeof item.bytes === "number" ? item.bytes : 0,
      duration_ms: typeof item.duration_ms === "number" ? item.duration_ms : null,
    });
  }
  return items;
}

export function formatSize(bytes: number): string {
  if (bytes >= 1_048_576) return (bytes / 1_048_576).toFixed(1) + " MB";
  return Math.max(1, Math.ceil(bytes / 1024)) + " KB";
}

export function formatDuration(ms: number): string {
  const seconds = Math.round(Math.max(0, ms) / 1000);
  return Math.floor(seconds / 60) + ":" + String(seconds % 60).padStart(2, "0");
}

const k_voice_errors: Readonly<Record<string, string>> = {
  microphone: "Vesk couldn't open your microphone. Check Settings → Audio, then try again.",
  microphone_timeout: "Your microphone didn't answer. Check Settings → Audio, then try again.",
  too_short: "That was very short. Hold on a little longer, or type it instead.",
  already_recording: "A voice note is already recording.",
};
export const k_voice_start_failed = "Vesk couldn't start recording. Try again.";
export const k_voice_keep_failed = "Vesk couldn't keep that recording. Try again.";
export const k_voice_silent =
  "We heard nothing from your microphone, so there is nothing to write down. Check which microphone Vesk uses (Settings → Audio) and record again, or type it.";

/** The voice note's error for a failure; `fallback` is what an unknown failure of that step reads. */
export function voiceError(error: unknown, fallback: string): string {
  return k_voice_errors[String(error)] ?? fallback;
}

const k_try_again = "That did not work. Try again in a moment.";

export function attachmentError(error: unknown): string {
  const text = String(error);
  if (text === "too_many") return `A report can carry ${k_max_attachments} attachments. Remove one to add another.`;
  if (text.startsWith("too_large:")) {
    return `That file is over ${text.slice("too_large:".length)} MB. Try a shorter recording or a smaller file.`;
  }
  if (text === "unsupported_type") return "Vesk can attach images, screen recordings, audio, PDFs and text files.";
  if (text === "unavailable") return "Capturing the screen isn't available on this computer. Add a screenshot as a file instead.";
  if (text === "empty_file") return "That file is empty.";
  if (text.startsWith("screenshot_failed")) return "Vesk could not take a picture of the screen. Add a screenshot as a file instead.";
  return k_try_again;
}

export function sendError(error: unknown): string {
  const text = String(error);
  if (text.includes("auth")) return "Sign in to send feedback.";
  if (text === "offline") return "You seem to be offline. Your text is still here; try again.";
  if (text.startsWith("http_429")) return "Too many reports just now. Try again in a minute.";
  if (text === "timeout") return "Sending took too long. Everything is still here; try again.";
  if (text === "http_413") return "The attachments are too large to send. Remove the biggest one and try again.";
  if (text === "http_415") return "One of the files is of a kind we can't take. Remove it and try again.";
  return k_try_again;
}

/** The report text with a transcript added: after an empty line when something is written already. */
export function appendTranscript(text: string, transcript: string): string {
  const kept = text.trimEnd();
  return kept.trim() === "" ? transcript : kept + "\n\n" + transcript;
}

/** The height of one level bar for the core's level reading, 0 to 1. */
export function barHeight(level: number): number {
  return Math.min(1, Math.sqrt(Math.max(0, level)) * 2.2);
}

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

/** The summary line of "What we send:" for the form as it stands. */
export function sendSummary(kind: Kind, text: string, items: readonly DraftItem[], diagnostics: boolean): string {
  let line = "What we send: " + kind.label;
  const length = text.trim().length;
  if (length > 0) line += ` · ${length} characters`;
  const voice = items.find((item) => item.role === "voice");
  if (voice !== undefined) line += " · voice note " + formatDuration(voice.duration_ms ?? 0);
  const screenshots = items.filter((item) => item.role === "screenshot").length;
  if (screenshots > 0) line += " · " + plural(screenshots, "screenshot");
  if (items.some((item) => item.role === "recording")) line += " · screen recording";
  const files = items.filter((item) => item.role === "file").length;
  if (files > 0) line += " · " + plural(files, "file");
  if (diagnostics) line += " · diagnostics";
  const total = totalBytes(items);
  if (total > 0) line += ` (${formatSize(total)})`;
  return line;
}

export function totalBytes(items: readonly DraftItem[]): number {
  return items.reduce((sum, item) => sum + item.bytes, 0);
}

/** How an attachment of an earlier report is named in its "Attached: " line. */
export function attachedName(filename: string, contentType: string): string {
  if (filename === "diagnostics.log") return "diagnostics";
  if (contentType.startsWith("audio/") && filename.startsWith("voice-note")) return "your voice note";
  return filename;
}

/** The extension a tile without a picture shows, in upper case. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toUpperCase();
}

/** The type of a finished recording: the recorder's type without its parameters. */
export function recordingType(mime: string): string {
  const base = mime.split(";")[0]?.trim() ?? "";
  return base === "" ? "video/webm" : base;
}

/** The largest distance from silence (128) among a microphone's time-domain bytes. */
export function peakDeviation(samples: ArrayLike<number>): number {
  let peak = 0;
  for (let i = 0; i < samples.length; i++) peak = Math.max(peak, Math.abs((samples[i] ?? 128) - 128));
  return peak;
}

/** The header button's accessible name for the unread count. */
export function buttonName(unread: number): string {
  if (unread <= 0) return "Send feedback";
  return `Feedback, ${unread} new ${unread === 1 ? "reply" : "replies"}`;
}
