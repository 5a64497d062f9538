import { useState } from "preact/hooks";
import { forgetLocalMeetings } from "../../meetings/data";
import { meetingIsLive } from "../shell";
import { useCoreAnswer, useCoreEvents } from "./core";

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
  useCoreEvents({ accountForgotten: () => forgetLocalMeetings() }, []);
}
