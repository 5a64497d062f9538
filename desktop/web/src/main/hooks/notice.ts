import { useRef, useState } from "preact/hooks";
import { commandName } from "../../core/channel";
import { useCore } from "../../core/context";
import { logError } from "../../log";
import type { AuthState } from "../shell";
import { useOnAccountChange } from "./account";

export interface RecordingsNotice {
  /** The text to show, or null for none. */
  text: string | null;
  acknowledge(): void;
}

/** The core's note about stored recordings, asked for each account; only the newest ask may set it. */
export function useRecordingsNotice(auth: AuthState | null): RecordingsNotice {
  const core = useCore();
  const [text, setText] = useState<string | null>(null);
  const ask = useRef(0);
  useOnAccountChange(
    auth,
    () => {
      const mine = ++ask.current;
      core.invoke("recordingsNotice").then(
        (answer) => mine === ask.current && setText(typeof answer === "string" && answer !== "" ? answer : null),
        () => {},
      );
    },
    [],
  );
  return {
    text,
    acknowledge: () => {
      setText(null);
      core
        .invoke("ackRecordingsNotice")
        .catch((error: unknown) => logError(`[ui] ${commandName("ackRecordingsNotice")} failed: ${String(error)}`));
    },
  };
}
