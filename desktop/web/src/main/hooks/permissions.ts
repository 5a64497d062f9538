import { useEffect, useState } from "preact/hooks";
import { useCore } from "../../core/context";
import type { Scheduler } from "../scheduler";
import { useCoreEvents } from "./core";

export const k_permission_check_ms = 30_000;

export interface Permissions {
  /** null until the core first answered. */
  accessibility: boolean | null;
  microphone: boolean | null;
}

/** Asked at mount, whenever the window takes the focus and every 30 seconds; the user may change them anywhere. */
export function usePermissions(scheduler: Scheduler): Permissions {
  const core = useCore();
  const [accessibility, setAccessibility] = useState<boolean | null>(null);
  const [microphone, setMicrophone] = useState<boolean | null>(null);

  useCoreEvents(
    {
      accessibilityStatus: (payload) => {
        if (typeof payload === "boolean") setAccessibility(payload);
      },
    },
    [],
  );
  useEffect(() => {
    let mounted = true;
    const check = () => {
      core.invoke("checkAccessibility").then((answer) => mounted && setAccessibility(answer === true), () => {});
      core.invoke("checkMicrophonePermission").then((answer) => mounted && setMicrophone(answer === "granted"), () => {});
    };
    check();
    window.addEventListener("focus", check);
    const timer = scheduler.every(k_permission_check_ms, check);
    return () => {
      mounted = false;
      window.removeEventListener("focus", check);
      scheduler.cancel(timer);
    };
  }, [core, scheduler]);

  return { accessibility, microphone };
}
