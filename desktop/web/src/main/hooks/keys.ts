import { useEffect, useState, type Inputs } from "preact/hooks";
import { useCore } from "../../core/context";
import { recordingModeWatch } from "../recordingMode";

export const k_default_hotkey = "RightOption";

/** The dictation hotkey, asked again whenever `askAgain` changes (settings may have changed it); failures keep the old one. */
export function useHotkey(askAgain: Inputs): string {
  const core = useCore();
  const [hotkey, setHotkey] = useState(k_default_hotkey);
  useEffect(() => {
    let current = true;
    core.invoke("getHotkey").then((answer) => current && typeof answer === "string" && setHotkey(answer), () => {});
    return () => {
      current = false;
    };
  }, [core, ...askAgain]);
  return hotkey;
}

/** Whether the hotkey toggles recording instead of being held. */
export function useToggleMode(): boolean {
  const core = useCore();
  const [toggle, setToggle] = useState(false);
  useEffect(() => {
    let mounted = true;
    const stop = recordingModeWatch(core, (next) => {
      if (mounted) setToggle(next);
    });
    return () => {
      mounted = false;
      stop();
    };
  }, [core]);
  return toggle;
}
