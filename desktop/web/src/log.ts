import { pageCore } from "./core/page";
import { stackFrameLocation } from "./diagnostics";

/** Levels of the core's log as numbers on the wire. */
export const LogLevel = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;
export type LogLevel = (typeof LogLevel)[keyof typeof LogLevel];

export function logError(message: string): void {
  write(LogLevel.error, message);
}

export function logWarn(message: string): void {
  write(LogLevel.warn, message);
}

export function logInfo(message: string): void {
  write(LogLevel.info, message);
}

// Frames above the caller: write() and the public logger that called it.
const k_caller_depth = 2;

function write(level: LogLevel, message: string): void {
  const location = stackFrameLocation(new Error().stack, k_caller_depth);
  try {
    // file, line and keyValues stay unset; JSON leaves out the undefined ones.
    pageCore.invoke("writeLog", { level, message, location, file: undefined, line: undefined, keyValues: undefined }).catch(
      dropLogFailure,
    );
  } catch {
    // A log call that cannot even be sent is dropped the same way.
  }
}

// Reporting a failed log call would log again and could loop without end.
function dropLogFailure(): void {}
