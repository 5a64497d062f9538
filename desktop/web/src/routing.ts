// A window's label picks its screen; every window but the recording pill
// loads the same document (the pill has pill.html).

export type ScreenId =
  | "main"
  | "recording-pill"
  | "lang-pill"
  | "translate-menu"
  | "translate-preview"
  | "rewrite-prompt"
  | "meeting";

export interface PageSetup {
  screen: ScreenId;
  /** Painted with the theme background (`data-window="surface"`). */
  surface: boolean;
  /** Root and body transparent, no margin, padding or overflow. */
  transparent: boolean;
  pointer: boolean;
  /** "per-show" panels are mounted afresh each time the core shows them. */
  mounting: "once" | "per-show";
}

const pill = { surface: false, transparent: true, pointer: true, mounting: "once" } as const;
const panel = { surface: false, transparent: true, pointer: false, mounting: "per-show" } as const;

const k_screens: ReadonlyMap<string, PageSetup> = new Map<string, PageSetup>([
  ["lang-pill", { screen: "lang-pill", ...pill }],
  ["translate-menu", { screen: "translate-menu", ...panel }],
  ["translate-preview", { screen: "translate-preview", ...panel }],
  ["rewrite-prompt", { screen: "rewrite-prompt", ...panel }],
  ["meeting", { screen: "meeting", surface: true, transparent: false, pointer: false, mounting: "once" }],
  ["recording-overlay", { screen: "recording-pill", ...pill }],
]);

const k_main: PageSetup = { screen: "main", surface: true, transparent: false, pointer: false, mounting: "once" };

/** The main window's screens serve "main" and every label not listed. */
export function pageSetupFor(label: string): PageSetup {
  return k_screens.get(label) ?? k_main;
}
