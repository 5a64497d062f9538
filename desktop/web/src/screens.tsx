// The screens of the main document (index.html): the main window's, drawn at
// once, and those of the windows that load theirs on demand. The recording
// pill has a document of its own (pill.html, src/pill.tsx).

import { render, type ComponentType } from "preact";
import { useEffect } from "preact/hooks";
import type { ScreenStarter } from "./boot";
import { releaseEvents } from "./bridge";
import { pageCore as core } from "./core/page";
import { logError, logInfo } from "./log";
import type { ScreenId } from "./routing";
import { MainWindow } from "./windows/MainWindow";

type Loader = () => Promise<ComponentType>;

// Each of these is its own script file, fetched only by the window that shows it.
const k_window_scripts: Partial<Record<ScreenId, Loader>> = {
  "lang-pill": () => import("./windows/LangPill").then((m) => m.LangPill),
  "translate-menu": () => import("./windows/TranslateMenu").then((m) => m.TranslateMenu),
  "translate-preview": () => import("./windows/TranslatePreview").then((m) => m.TranslatePreview),
  "rewrite-prompt": () => import("./windows/RewritePrompt").then((m) => m.RewritePrompt),
  meeting: () => import("./windows/MeetingWindow").then((m) => m.MeetingWindow),
};

function MainScreens() {
  // After the window's own effects, which install its listeners.
  useEffect(() => releaseEvents(), []);
  return <MainWindow />;
}

export const startScreen: ScreenStarter = (label, setup, root) => {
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
};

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
