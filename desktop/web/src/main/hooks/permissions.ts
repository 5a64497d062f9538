import { useEffect, useState } from "preact/hooks";
import { useCore } from "../../core/context";
import { useCoreEvents } from "./core";

export interface Permissions {
  /** null until the core first answered. */
  accessibility: boolean | null;
  microphone: boolean | null;
}

/**
 * Asked at mount and whenever the window takes the focus: the user may change them anywhere, and
 * comes back to the window to see them. No timer asks in between, which would wake both processes
 * of a window left open while nothing changes.
 */
export function usePermissions(): Permissions {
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
    return () => {
      mounted = false;
      window.removeEventListener("focus", check);
    };
  }, [core]);

  return { accessibility, microphone };
}
