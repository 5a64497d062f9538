import { useMemo } from "preact/hooks";
import { useCore } from "../core/context";
import { logError } from "../log";
import { meetingLanguageOptions } from "./model";

export interface MeetingLanguageSelectProps {
  /** The meeting language code, such as "auto" or "hi+en". */
  value: string;
  /** The languages the user speaks; offered first. */
  spoken: readonly string[];
  disabled?: boolean;
  /** The language the core settled on after a change. */
  onChange: (language: string) => void;
}

/** The language Vesk transcribes meetings in; the core's answer is what is shown, since it may normalise the choice. */
export function MeetingLanguageSelect({ value, spoken, disabled = false, onChange }: MeetingLanguageSelectProps) {
  const core = useCore();
  const options = useMemo(() => meetingLanguageOptions(value, spoken), [value, spoken]);
  const choose = (select: HTMLSelectElement) => {
    const language = select.value;
    core.invoke("meetingSetLanguage", { language }).then(
      (answer) => onChange(typeof answer === "string" && answer !== "" ? answer : language),
      (error: unknown) => {
        logError(`[meetings] language failed: ${String(error)}`);
        // The core kept the old language, so the select shows it again.
        select.value = value;
      },
    );
  };
  return (
    <select
      class="mt-lang"
      aria-label="Meeting language"
      title="Language Vesk transcribes the meeting in"
      value={value}
      disabled={disabled}
      onChange={(event) => choose(event.currentTarget)}
    >
      {options.map((option) => (
        <option key={option.value} value={option.value}>
          {option.label}
        </option>
      ))}
    </select>
  );
}
