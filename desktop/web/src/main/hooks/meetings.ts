import { useState } from "preact/hooks";
import { meetingIsLive } from "../shell";
import { useCoreAnswer, useCoreEvents } from "./core";

const k_meeting_cache_prefix = "vesk.meetings.m.";

/** Whether the meetings section is switched on; switching it off leaves the section. */
export function useMeetingsSwitch(leaveMeetings: () => void): boolean {
  const [enabled, setEnabled] = useState(false);
  useCoreAnswer("meetingSetupStatus", (status) => setEnabled(status?.enabled === true));
  useCoreEvents(
    {
      meetingsEnabled: (payload) => {
        const on = payload === true;
        setEnabled(on);
        if (!on) leaveMeetings();
      },
    },
    [],
  );
  return enabled;
}

/** Whether a meeting is being recorded, paused or stopping. */
export function useMeetingLive(): boolean {
  const [live, setLive] = useState(false);
  useCoreEvents({ meetingState: (payload) => setLive(meetingIsLive(payload)) }, []);
  return live;
}

/** The account's local data is gone: so are the meetings cached in this page. */
export function useForgetMeetingCaches(): void {
  useCoreEvents({ accountForgotten: () => forgetMeetingCaches() }, []);
}

function forgetMeetingCaches(): void {
  try {
    const keys = Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i));
    for (const key of keys) if (key?.startsWith(k_meeting_cache_prefix)) localStorage.removeItem(key);
  } catch {
    // Local storage may be unavailable; there is nothing to forget then.
  }
}
