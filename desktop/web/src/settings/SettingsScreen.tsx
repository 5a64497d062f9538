import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { useCoreEvents, useModel } from "../main/hooks/core";
import { browserScheduler, type Scheduler } from "../main/scheduler";
import type { SettingsProps } from "../main/screens";
import { useDeviceChecks, useEscapeToLeave } from "./hooks";
import { SettingsRecord } from "./record";
import { carriedTab, carriedTabs, firstTab, k_settings_tabs, k_tab_labels, TabIcon, type CaptureKind, type TabId } from "./tabs";

interface DeviceCardProps {
  kind: string;
  sub: string;
  title: string;
  icon: ComponentChildren;
  button: string;
  onButton: () => void;
  children: ComponentChildren;
}

function DeviceCard({ kind, sub, title, icon, button, onButton, children }: DeviceCardProps) {
  return (
    <section class={`vesk-device-card is-${kind}`} aria-label={title}>
      <svg class="vesk-device-card-icon" viewBox="0 0 20 20" aria-hidden="true">
        {icon}
      </svg>
      <div class="vesk-device-card-text">
        <div class="vesk-device-card-kind">{`${kind} · ${sub}`}</div>
        <div class="vesk-device-card-title italic">{title}</div>
        <p class="vesk-device-card-body">{children}</p>
        <button type="button" class="vesk-btn" onClick={onButton}>
          {button}
        </button>
      </div>
    </section>
  );
}

function DeviceCards({ inputPresent, online, recheck }: ReturnType<typeof useDeviceChecks>) {
  return (
    <>
      {!inputPresent && (
        <DeviceCard
          kind="empty"
          sub="no device"
          title="No microphone connected"
          button="Refresh devices"
          onButton={recheck}
          icon={
            <path
              d="M7.5 3.5a2.5 2.5 0 0 1 5 0v6a2.5 2.5 0 0 1-5 0zM4.5 9.5a5.5 5.5 0 0 0 11 0M10 15v2.5M3 3l14 14"
              fill="none"
              stroke="currentColor"
              stroke-width="1.4"
              stroke-linecap="round"
            />
          }
        >
          Plug in a headset, an external mic, or use your built-in. Vesk will pick up the system default once one is
          available.
        </DeviceCard>
      )}
      {!online && (
        <DeviceCard
          kind="warning"
          sub="network"
          title="Working offline"
          button="Retry"
          onButton={recheck}
          icon={
            <path
              d="M2.5 7.5a11 11 0 0 1 15 0M5 10.5a7 7 0 0 1 10 0M7.5 13.3a3.5 3.5 0 0 1 5 0M10 16.2v.1M3 3l14 14"
              fill="none"
              stroke="currentColor"
              stroke-width="1.4"
              stroke-linecap="round"
            />
          }
        >
          You can still dictate — Vesk will catch up when you're back online. Translation and rewrite need a connection.
        </DeviceCard>
      )}
    </>
  );
}

export interface SettingsScreenProps extends SettingsProps {
  scheduler?: Scheduler;
}

/** The settings of the main window: the device cards above the tab the navigation shows. */
export function SettingsScreen({ scheduler = browserScheduler, ...shell }: SettingsScreenProps) {
  const core = useCore();
  const record = useModel(() => new SettingsRecord({ core, scheduler }), [core, scheduler]);
  const [tab, setTab] = useState<TabId>(firstTab);
  const captures = useRef(new Set<CaptureKind>());
  const devices = useDeviceChecks(scheduler);

  useEffect(() => void record.load(), [record]);
  useCoreEvents(
    {
      languageChanged: () => void record.load(),
      settingsActiveTab: (payload) => {
        const id = carriedTab(payload);
        if (id !== undefined) setTab(id);
      },
    },
    [record],
  );
  useEscapeToLeave(shell.onBack, () => captures.current.size > 0);
  // The tabs share one scrolling column: a tab opens at its top, not where the last one was left.
  const content = useRef<HTMLElement>(null);
  useEffect(() => {
    if (content.current !== null) content.current.scrollTop = 0;
  }, [tab]);

  const config = record.config;
  if (config === null) return null;
  const Tab = k_settings_tabs[tab];

  return (
    <div class="vesk-settings">
      <div
        class="vesk-drag-strip"
        aria-hidden="true"
        onMouseDown={(event) => {
          if (event.button === 0) core.invoke("startDragging").catch(() => {});
        }}
      />
      <header class="vesk-settings-header">
        <button type="button" class="vesk-btn vesk-settings-back" onClick={shell.onBack}>
          <svg viewBox="0 0 16 16" aria-hidden="true">
            <path d="M10 3.5 5.5 8l4.5 4.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" />
          </svg>
          Back
        </button>
        <h1 class="vesk-settings-title italic">Settings</h1>
      </header>
      <div class="vesk-settings-body">
        <nav class="vesk-settings-nav" aria-label="Settings sections">
          {carriedTabs().map((id) => (
            <button
              key={id}
              type="button"
              class="vesk-settings-nav-item"
              aria-current={id === tab ? "page" : undefined}
              onClick={() => setTab(id)}
            >
              <TabIcon id={id} />
              {k_tab_labels[id]}
            </button>
          ))}
        </nav>
        <main class="vesk-settings-content" ref={content}>
          <DeviceCards {...devices} />
          {Tab !== undefined && (
            <Tab
              config={config}
              record={record}
              scheduler={scheduler}
              shell={shell}
              onCaptureChange={(kind, running) => {
                if (running) captures.current.add(kind);
                else captures.current.delete(kind);
              }}
            />
          )}
        </main>
      </div>
    </div>
  );
}
