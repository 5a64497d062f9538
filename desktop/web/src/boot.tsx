import { holdEvents, platform, windowLabel } from "./bridge";
import { pageCore as core } from "./core/page";
import { describeUncaughtError, describeUnhandledRejection, stripTerminalEscapes } from "./diagnostics";
import { keyReport } from "./keys";
import { logError } from "./log";
import { pageSetupFor, type PageSetup } from "./routing";
import { applyTheme, createThemeFollower } from "./theme";

/** Draws the window's screen into the root; each document's entry script brings its own. */
export type ScreenStarter = (label: string, setup: PageSetup, root: HTMLElement) => void;

const k_console_methods: Record<number, "log" | "debug" | "info" | "warn" | "error"> = {
  1: "log",
  2: "debug",
  3: "info",
  4: "warn",
  5: "error",
};

/** The start-up of every window, in this order; nothing waits for the core to answer. */
export function boot(startScreen: ScreenStarter): void {
  const label = windowLabel();
  const setup = pageSetupFor(label);
  // The main window listens from its first render on; what the core sends
  // before then (a choice from the tray during the start) waits for it.
  if (setup.screen === "main") holdEvents();
  mirrorCoreLog();
  followTheme();
  installErrorHandlers();
  reportLocale();
  if (platform() === "windows") forwardModifierKeys();
  preparePage(setup);
  startScreen(label, setup, document.getElementById("root") ?? document.body);
}

function mirrorCoreLog(): void {
  core.listen("coreLog", (record) => {
    const method = k_console_methods[Number(record?.level)];
    if (method === undefined) throw new Error(`core log record with unknown level ${String(record?.level)}`);
    console[method](stripTerminalEscapes(String(record?.message ?? "")));
  }).catch((error: unknown) => console.error("attachConsole failed", error));
}

function followTheme(): void {
  const follower = createThemeFollower((theme) => applyTheme(document.documentElement, theme));
  core.invoke("getTheme").then(follower.stored, () => {});
  void core.listen("themeChanged", follower.changed);
}

function installErrorHandlers(): void {
  window.addEventListener("error", (event) => logError(describeUncaughtError(event)));
  window.addEventListener("unhandledrejection", (event) => logError(describeUnhandledRejection(event.reason)));
}

function reportLocale(): void {
  core.invoke("errorReports", { locale: navigator.language }).catch(() => {});
}

function forwardModifierKeys(): void {
  const forward = (event: KeyboardEvent) => {
    const report = keyReport(event);
    if (report !== undefined) core.invoke("webviewKey", { ...report }).catch(() => {});
  };
  // Capture phase: seen before any element can stop the event; the page's own handling is untouched.
  window.addEventListener("keydown", forward, { capture: true });
  window.addEventListener("keyup", forward, { capture: true });
}

function preparePage(setup: PageSetup): void {
  const html = document.documentElement;
  const body = document.body;
  if (setup.surface) html.dataset.window = "surface";
  else delete html.dataset.window;
  // Set through the style object, which the page's content policy allows.
  if (setup.transparent) {
    html.style.background = "transparent";
    body.style.background = "transparent";
    body.style.margin = "0";
    body.style.padding = "0";
    body.style.overflow = "hidden";
  }
  if (setup.pointer) body.style.cursor = "pointer";
}
