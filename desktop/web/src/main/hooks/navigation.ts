import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../../core/context";
import type { Scheduler, TimerHandle } from "../scheduler";
import { meetingStartRequest, navigationFor, type MeetingRequest } from "../shell";
import { useCoreEvents } from "./core";

export const k_settings_tab_delay_ms = 30;

export type View = "main" | "settings";
export type Section = "dictations" | "meetings";

export interface Navigation {
  view: View;
  section: Section;
  meetingRequest: MeetingRequest | null;
  showMain(): void;
  showSettings(): void;
  showSection(section: Section): void;
  meetingRequestHandled(): void;
}

/**
 * Which screen and section the window shows, moved by the user and by the core's
 * "navigate" and call-start requests. A settings tab is announced a moment after
 * the settings screen is asked for, so the screen is there to hear it.
 */
export function useNavigation(scheduler: Scheduler): Navigation {
  const core = useCore();
  const [view, setView] = useState<View>("main");
  const [section, setSection] = useState<Section>("dictations");
  const [meetingRequest, setMeetingRequest] = useState<MeetingRequest | null>(null);
  const settingsTabTimer = useRef<TimerHandle | undefined>(undefined);

  const showMeetings = (request: MeetingRequest) => {
    setView("main");
    setSection("meetings");
    setMeetingRequest(request);
  };

  useCoreEvents(
    {
      meetingStartRequest: (payload) => showMeetings(meetingStartRequest(payload, scheduler.now())),
      navigate: (payload) => {
        const target = navigationFor(payload ?? "", scheduler.now());
        if (target.kind === "meetings") {
          showMeetings(target.request);
        } else if (target.kind === "settings") {
          setView("settings");
          const tab = target.tab;
          if (tab !== null) {
            scheduler.cancel(settingsTabTimer.current);
            settingsTabTimer.current = scheduler.after(k_settings_tab_delay_ms, () => {
              core.emit("settingsActiveTab", tab).catch(() => {});
            });
          }
        }
        // "feedback" is the feedback dialog's own; other texts do nothing here.
      },
    },
    [scheduler],
  );
  useEffect(() => () => scheduler.cancel(settingsTabTimer.current), [scheduler]);

  return {
    view,
    section,
    meetingRequest,
    showMain: () => setView("main"),
    showSettings: () => setView("settings"),
    showSection: setSection,
    meetingRequestHandled: () => setMeetingRequest(null),
  };
}
