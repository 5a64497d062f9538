import { render, type ComponentType } from "preact";
import { useEffect } from "preact/hooks";
import { holdEvents, platform, releaseEvents, windowLabel } from "./bridge";
import { pageCore as core } from "./core/page";
import { describeUncaughtError, describeUnhandledRejection, stripTerminalEscapes } from "./diagnostics";
import { keyReport } from "./keys";
import { logError, logInfo } from "./log";
import { pageSetupFor, type PageSetup, type ScreenId } from "./routing";
import { applyTheme, createThemeFollower } from "./theme";
import { MainWindow } from "./windows/MainWindow";
import { RecordingPill } from "./windows/RecordingPill";

type Loader = () => Promise<ComponentType>;

// Each of these is its own script file, fetched only by the window that shows it.
const k_window_scripts: Partial<Record<ScreenId, Loader>> = {
  "lang-pill": () => import("./windows/LangPill").then((m) => m.LangPill),
  "translate-menu": () => import("./windows/TranslateMenu").then((m) => m.TranslateMenu),
  "translate-preview": () => import("./windows/TranslatePreview").then((m) => m.TranslatePreview),
  "rewrite-prompt": () => import("./windows/RewritePrompt").then((m) => m.RewritePrompt),
  meeting: () => import("./windows/MeetingWindow").then((m) => m.MeetingWindow),
};

const k_console_methods: Record<number, "log" | "debug" | "info" | "warn" | "error"> = {
  1: "log",
  2: "debug",
  3: "info",
  4: "warn",
  5: "error",
};

/** The start-up of every window, in this order; nothing waits for the core to answer. */
export function boot(): void {
  // The main window listens from its first render on; what the core sends
  // before then (a choice from the tray during the start) waits for it.
  if (pageSetupFor(windowLabel()).screen === "main") holdEvents();
  mirrorCoreLog();
  followTheme();
  installErrorHandlers();
  reportLocale();
  if (platform() === "windows") forwardModifierKeys();
  startScreen(windowLabel(), document.getElementById("root") ?? document.body);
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

function MainScreens() {
  // After the window's own effects, which install its listeners.
  useEffect(() => releaseEvents(), []);
  return <MainWindow />;
}

function startScreen(label: string, root: HTMLElement): void {
  const setup = pageSetupFor(label);
  preparePage(setup);
  if (setup.screen === "recording-pill") {
    logInfo(`[overlay] booting in window label=${label}`);
    render(<RecordingPill />, root);
    return;
  }
  if (setup.screen === "main") {
    logInfo(`Vesk UI booting (label=${label}, user-agent: ${navigator.userAgent})`);
    render(<MainScreens />, root);
    return;
  }
  const load = k_window_scripts[setup.screen];
  if (load === undefined) return;
  // A script that fails to load is left to the handler of unhandled rejections.
  if (setup.mounting === "per-show") void mountPanel(label, root, load);
  else void load().then((Screen) => render(<Screen />, root));
}

/** Panels start over each time they are shown: a new key discards the old instance and its state. */
async function mountPanel(label: string, root: HTMLElement, load: Loader): Promise<void> {
  const Panel = await load();
  let mountKey = 0;
  render(<Panel key={mountKey} />, root);
  try {
    await core.listen("panelShown", (shown) => {
      if (shown !== label) return;
      mountKey += 1;
      render(<Panel key={mountKey} />, root);
    });
  } catch (error) {
    logError(`[panel] listen failed: ${String(error)}`);
  }
}
