export type DictationErrorKind =
  | "cancelled"
  | "consent"
  | "refused"
  | "wayland"
  | "nowhere"
  | "network"
  | "timeout"
  | "silent"
  | "quota"
  | "select"
  | "translate"
  | "rewrite"
  | "access"
  | "mic"
  | "server"
  | "other";

type Test = (lower: string) => boolean;

const starts = (prefix: string): Test => (lower) => lower.startsWith(prefix);
const contains = (...parts: string[]): Test => (lower) => parts.some((part) => lower.includes(part));
const matches = (pattern: RegExp): Test => (lower) => pattern.test(lower);

// Tested in this order; the first that matches names the kind.
const k_rules: ReadonlyArray<readonly [DictationErrorKind, Test]> = [
  ["consent", starts("allow typing in the system dialog")],
  ["refused", starts("typing wasn't allowed")],
  ["wayland", contains("isn't available on wayland")],
  ["nowhere", contains("text is on the clipboard")],
  ["network", contains("could not reach its server", "no internet")],
  ["timeout", contains("timed out")],
  ["silent", matches(/no speech|too short|no audio was captured/)],
  ["quota", matches(/free tier limit|free words|words (for )?this month/)],
  ["select", starts("select the text first")],
  ["translate", starts("select text to translate")],
  ["rewrite", contains("could not rewrite the selection")],
  ["access", contains("accessibility")],
  ["mic", contains("microphone")],
  ["server", matches(/error \(\d{3}|temporarily busy|too many requests|usage limit|session has expired|translation failed/)],
];

export function classifyDictationError(message: string | null | undefined): DictationErrorKind {
  const lower = (message ?? "").toLowerCase();
  for (const [kind, test] of k_rules) {
    if (!test(lower)) continue;
    // A take the disk could not hold is not sent later, whatever kept it from the server.
    if ((kind === "network" || kind === "timeout") && lower.includes("is not sent again")) return "other";
    return kind;
  }
  return "other";
}

export interface ErrorLabel {
  label: string;
  hint?: string;
}

const k_labels: Readonly<Record<DictationErrorKind, ErrorLabel>> = {
  cancelled: { label: "cancelled" },
  nowhere: { label: "copied — nowhere to paste" },
  consent: { label: "copied — allow typing first" },
  refused: { label: "typing not allowed — copied" },
  wayland: { label: "not on Wayland yet", hint: "· selected text" },
  network: { label: "can't reach server", hint: "· sends later" },
  timeout: { label: "server timed out", hint: "· sends later" },
  silent: { label: "didn't catch that", hint: "· hold, speak, release" },
  mic: { label: "microphone problem" },
  quota: { label: "monthly words used", hint: "· resets on the 1st" },
  access: { label: "paste blocked", hint: "· fix access" },
  server: { label: "server error" },
  select: { label: "select the text first", hint: "· then say it" },
  translate: { label: "select text to translate" },
  rewrite: { label: "couldn't rewrite", hint: "· nothing changed" },
  other: { label: "something went wrong" },
};

const k_silent_toggle_hint = "· tap, speak, tap";

export function errorLabel(kind: DictationErrorKind, toggleMode: boolean): ErrorLabel {
  if (kind === "silent" && toggleMode) return { ...k_labels.silent, hint: k_silent_toggle_hint };
  return k_labels[kind];
}

/** These kinds mean the text went to the clipboard instead of being typed. */
export function textWasCopied(kind: DictationErrorKind): boolean {
  return kind === "nowhere" || kind === "consent" || kind === "refused";
}
