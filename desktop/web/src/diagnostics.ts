// Text helpers for what the page reports about failures; pure so they can be
// checked against the stack formats of both web view engines.

const k_position = /\d+:\d+/;

/** The first stack line that names a line:column position, trimmed; "" for anything else. */
export function stackHint(value: unknown): string {
  if (!(value instanceof Error) || typeof value.stack !== "string") return "";
  for (const line of value.stack.split("\n")) {
    if (k_position.test(line)) return line.trim();
  }
  return "";
}

const k_location = /^(.*):(\d+):(\d+)$/;

/**
 * The frame `depth` steps below the top of a stack as "name@file:line:column",
 * or undefined when the stack does not say. Reads both the V8 form
 * ("    at name (file:1:2)") and the JavaScriptCore form ("name@file:1:2").
 */
export function stackFrameLocation(stack: string | undefined, depth: number): string | undefined {
  if (typeof stack !== "string") return undefined;
  const lines = stack.split("\n");
  const v8 = lines.filter((line) => /^\s*at /.test(line));
  const frames = v8.length > 0 ? v8 : lines.filter((line) => line.trim() !== "");
  const frame = frames[depth];
  if (frame === undefined) return undefined;

  let name: string;
  let where: string;
  if (v8.length > 0) {
    const body = frame.trim().slice(3);
    const open = body.lastIndexOf(" (");
    if (open >= 0 && body.endsWith(")")) {
      name = body.slice(0, open).replace(/^async /, "");
      where = body.slice(open + 2, -1);
    } else {
      name = "";
      where = body.replace(/^async /, "");
    }
  } else {
    const text = frame.trim();
    const at = text.indexOf("@");
    name = at >= 0 ? text.slice(0, at) : "";
    where = at >= 0 ? text.slice(at + 1) : text;
  }
  const match = k_location.exec(where);
  if (match === null) return undefined;
  return `${name === "" ? "<anonymous>" : name}@${match[1]}:${match[2]}:${match[3]}`;
}

// CSI (ESC [ or the 8-bit CSI), OSC (ending in BEL or ESC \), DCS/SOS/PM/APC strings,
// two-character escapes, and a lone ESC left at the end of a cut-off record.
const k_terminal_escape = new RegExp(
  [
    "\\u001b\\[[0-?]*[ -/]*[@-~]",
    "\\u009b[0-?]*[ -/]*[@-~]",
    "\\u001b\\][^\\u0007\\u001b]*(?:\\u0007|\\u001b\\\\)?",
    "\\u001b[PX^_][^\\u001b]*(?:\\u001b\\\\)?",
    "\\u001b[ -/]*[0-~]",
    "\\u001b",
  ].join("|"),
  "g",
);

export function stripTerminalEscapes(text: string): string {
  return text.replace(k_terminal_escape, "");
}

export interface UncaughtError {
  message: string;
  filename: string;
  lineno: number;
  colno: number;
  error: unknown;
}

export function describeUncaughtError(event: UncaughtError): string {
  const message = event.error instanceof Error ? event.error.message : event.message;
  const hint = stackHint(event.error);
  return `unhandled error: ${message} (${event.filename}:${event.lineno}:${event.colno}) ${hint}`.trim();
}

export function describeUnhandledRejection(reason: unknown): string {
  return `unhandled promise rejection: ${asText(reason)} ${stackHint(reason)}`.trim();
}

function asText(value: unknown): string {
  try {
    return String(value);
  } catch {
    // An object whose conversion to text throws (or a null-prototype object).
    return Object.prototype.toString.call(value);
  }
}
