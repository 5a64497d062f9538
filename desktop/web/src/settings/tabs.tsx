import type { ComponentType } from "preact";
import type { Scheduler } from "../main/scheduler";
import type { SettingsProps } from "../main/screens";
import { AccountTab } from "../account/AccountTab";
import { TeamTab } from "../account/TeamTab";
import { DictionaryTab } from "../dictionary/DictionaryTab";
import { AboutTab } from "./AboutTab";
import { GeneralTab } from "./GeneralTab";
import { HotkeyTab } from "./HotkeyTab";
import type { ConfigRecord, SettingsRecord } from "./record";

export type TabId = "account" | "general" | "hotkey" | "team" | "dictionary" | "about";

export type CaptureKind = "hotkey" | "combo";

export interface TabProps {
  config: ConfigRecord;
  record: SettingsRecord;
  scheduler: Scheduler;
  /** The shell's callbacks, for the tabs that end the session or the account. */
  shell: SettingsProps;
  onCaptureChange(kind: CaptureKind, running: boolean): void;
}

/** The tabs this build carries; a tab that is not listed is neither shown nor reachable. */
export const k_settings_tabs: Partial<Record<TabId, ComponentType<TabProps>>> = {
  account: AccountTab,
  general: GeneralTab,
  hotkey: HotkeyTab,
  team: TeamTab,
  dictionary: DictionaryTab,
  about: AboutTab,
};

const k_tab_order: readonly TabId[] = ["account", "general", "hotkey", "team", "dictionary", "about"];

export const k_tab_labels: Readonly<Record<TabId, string>> = {
  account: "Account",
  general: "General",
  hotkey: "Hotkey",
  team: "Team",
  dictionary: "Dictionary",
  about: "About",
};

/** The tabs of the navigation, in their order. */
export function carriedTabs(tabs: Partial<Record<TabId, unknown>> = k_settings_tabs): TabId[] {
  return k_tab_order.filter((id) => tabs[id] !== undefined);
}

/** The screen opens on the account tab, or on General while the account tab is not carried. */
export function firstTab(tabs: Partial<Record<TabId, unknown>> = k_settings_tabs): TabId {
  return tabs.account !== undefined ? "account" : "general";
}

/** A "settings-active-tab" payload names a tab only when this build carries it. */
export function carriedTab(payload: unknown, tabs: Partial<Record<TabId, unknown>> = k_settings_tabs): TabId | undefined {
  return typeof payload === "string" && (k_tab_order as readonly string[]).includes(payload) && tabs[payload as TabId] !== undefined
    ? (payload as TabId)
    : undefined;
}

// Small outline icons of the navigation, drawn on a 16 px grid.
const k_icon_paths: Readonly<Record<TabId, string>> = {
  account: "M8 8.2a2.7 2.7 0 1 0 0-5.4 2.7 2.7 0 0 0 0 5.4ZM2.8 13.6c.6-2.4 2.7-3.8 5.2-3.8s4.6 1.4 5.2 3.8",
  general: "M2.5 4.5h11M2.5 8h11M2.5 11.5h11M5.5 3v3M10.5 6.5v3M6.5 10v3",
  hotkey: "M2 4.5h12v7H2zM4.5 7h1M7.5 7h1M10.5 7h1M5 9.5h6",
  team: "M5.8 7.5a2.2 2.2 0 1 0 0-4.4 2.2 2.2 0 0 0 0 4.4ZM1.8 13c.4-2 2-3.2 4-3.2s3.6 1.2 4 3.2M10.6 7.2a1.9 1.9 0 1 0 0-3.8M11.4 9.8c1.5.3 2.5 1.4 2.8 3",
  dictionary: "M3.5 2.5h7.5a1.5 1.5 0 0 1 1.5 1.5v9.5H5a1.5 1.5 0 0 1-1.5-1.5v-9.5ZM3.5 12a1.5 1.5 0 0 1 1.5-1.5h7.5M6 5.5h4",
  about: "M8 14A6 6 0 1 0 8 2a6 6 0 0 0 0 12ZM8 7.3v3.7M8 5v.2",
};

export function TabIcon({ id }: { id: TabId }) {
  return (
    <svg class="vesk-settings-nav-icon" viewBox="0 0 16 16" aria-hidden="true">
      <path d={k_icon_paths[id]} fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}
