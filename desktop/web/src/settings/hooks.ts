import { useEffect, useRef, useState } from "preact/hooks";
import type { Combo } from "../main/labels";
import { useCore } from "../core/context";
import { useCoreEvents } from "../main/hooks/core";
import type { Scheduler, TimerHandle } from "../main/scheduler";
import { logError } from "../log";
import type { SettingsRecord } from "./record";
import {
  k_no_microphone_status,
  parseMicrophones,
  parseMicrophoneStatus,
  type Microphone,
  type MicrophoneStatus,
} from "./texts";

export const k_device_check_ms = 4_000;
export const k_microphone_list_ms = 3_000;
export const k_capture_poll_ms = 100;

export interface DeviceChecks {
  inputPresent: boolean;
  online: boolean;
  recheck(): void;
}

/** Whether a microphone is plugged in and the network is up: at mount, on focus, every 4 seconds and on request. */
export function useDeviceChecks(scheduler: Scheduler): DeviceChecks {
  const core = useCore();
  const [inputPresent, setInputPresent] = useState(true);
  const [online, setOnline] = useState(() => navigator.onLine);
  const check = useRef<() => void>(() => {});

  useEffect(() => {
    let mounted = true;
    const run = () => {
      setOnline(navigator.onLine);
      core.invoke("checkInputDevicePresent").then(
        (present) => mounted && typeof present === "boolean" && setInputPresent(present),
        () => {},
      );
    };
    check.current = run;
    const wentOnline = () => setOnline(true);
    const wentOffline = () => setOnline(false);
    run();
    window.addEventListener("focus", run);
    window.addEventListener("online", wentOnline);
    window.addEventListener("offline", wentOffline);
    const timer = scheduler.every(k_device_check_ms, run);
    return () => {
      mounted = false;
      check.current = () => {};
      window.removeEventListener("focus", run);
      window.removeEventListener("online", wentOnline);
      window.removeEventListener("offline", wentOffline);
      scheduler.cancel(timer);
    };
  }, [core, scheduler]);

  return { inputPresent, online, recheck: () => check.current() };
}

export interface Microphones {
  devices: readonly Microphone[];
  status: MicrophoneStatus;
  choose(id: string | null): void;
}

/** The microphone list, asked every 3 seconds, and the choice among it. */
export function useMicrophones(scheduler: Scheduler): Microphones {
  const core = useCore();
  const [devices, setDevices] = useState<readonly Microphone[]>([]);
  const [status, setStatus] = useState<MicrophoneStatus>(k_no_microphone_status);

  useCoreEvents({ audioInput: (payload) => setStatus(parseMicrophoneStatus(payload)) }, []);
  useEffect(() => {
    let mounted = true;
    const list = () => {
      core.invoke("audioInputs").then(
        (answer) => {
          if (!mounted) return;
          setDevices(parseMicrophones(answer?.devices));
          setStatus(parseMicrophoneStatus(answer?.status));
        },
        (error: unknown) => mounted && logError(`[audio] listing microphones failed: ${String(error)}`),
      );
    };
    list();
    const timer = scheduler.every(k_microphone_list_ms, list);
    return () => {
      mounted = false;
      scheduler.cancel(timer);
    };
  }, [core, scheduler]);

  return {
    devices,
    status,
    choose: (id) => {
      setStatus((current) => ({ ...current, chosen: id }));
      core.invoke("setAudioInput", { id }).catch((error: unknown) =>
        logError(`[audio] choosing the microphone failed: ${String(error)}`),
      );
    },
  };
}

/** Escape goes back, unless something already handled it, a capture runs, or the focus is in a field. */
export function useEscapeToLeave(onBack: () => void, capturing: () => boolean): void {
  const latest = useRef({ onBack, capturing });
  latest.current = { onBack, capturing };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || latest.current.capturing()) return;
      const target = event.target;
      if (target instanceof HTMLElement && target.closest("input, textarea, select, [contenteditable]:not([contenteditable='false'])")) {
        return;
      }
      latest.current.onBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

/** The "Capture" of the dictation hotkey: polls until the core names the key pressed, then stores it. */
export function useHotkeyCapture(record: SettingsRecord, scheduler: Scheduler) {
  const core = useCore();
  const [capturing, setCapturing] = useState(false);
  const timer = useRef<TimerHandle | undefined>(undefined);
  const mounted = useRef(true);

  const stop = () => {
    scheduler.cancel(timer.current);
    timer.current = undefined;
    if (mounted.current) setCapturing(false);
  };
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      scheduler.cancel(timer.current);
    };
  }, [scheduler]);

  const setHotkey = async (name: string) => {
    await core.invoke("setHotkey", { name });
    record.stored({ hotkey: name });
  };

  const start = async () => {
    await core.invoke("startHotkeyCapture");
    if (!mounted.current) return;
    setCapturing(true);
    let asking = false;
    timer.current = scheduler.every(k_capture_poll_ms, () => {
      if (asking) return;
      asking = true;
      core.invoke("pollHotkeyCapture").then(
        (name) => {
          asking = false;
          if (timer.current === undefined || typeof name !== "string" || name === "") return;
          stop();
          void setHotkey(name);
        },
        (error: unknown) => {
          asking = false;
          stop();
          // Not caught here: the page's global handler logs it.
          void Promise.reject(error);
        },
      );
    });
  };

  return { capturing, start: () => void start(), choose: (name: string) => void setHotkey(name) };
}

function asCombo(value: unknown): Combo | null {
  if (value === null || typeof value !== "object") return null;
  const { keycode, ctrl, cmd, shift, alt } = value as Record<string, unknown>;
  if (typeof keycode !== "number") return null;
  return { keycode, ctrl: ctrl === true, cmd: cmd === true, shift: shift === true, alt: alt === true };
}

export const k_combo_slots = [
  { name: "manual_start", label: "Start / stop dictation" },
  { name: "repaste", label: "Re-paste transcript" },
  { name: "rewrite", label: "Instant rewrite" },
  { name: "prompt", label: "Edit with prompt" },
  { name: "translate", label: "Translate selection" },
] as const;

/** The key combinations and their capture; Escape presses stay inside a running capture. */
export function useComboCapture(record: SettingsRecord, scheduler: Scheduler) {
  const core = useCore();
  const [combos, setCombos] = useState<Readonly<Record<string, Combo | null>>>({});
  const [slot, setSlot] = useState<string | null>(null);
  const timer = useRef<TimerHandle | undefined>(undefined);

  useEffect(() => {
    let mounted = true;
    core.invoke("getComboHotkeys").then(
      (answer) => {
        if (!mounted || answer === null || typeof answer !== "object") return;
        setCombos(Object.fromEntries(k_combo_slots.map(({ name }) => [name, asCombo(answer[name])])));
      },
      () => {},
    );
    return () => {
      mounted = false;
      scheduler.cancel(timer.current);
    };
  }, [core, scheduler]);

  useEffect(() => {
    if (slot === null) return;
    // Marked as handled on the way in, so neither the screen nor a list closes on it.
    const swallow = (event: KeyboardEvent) => {
      if (event.key === "Escape") event.preventDefault();
    };
    window.addEventListener("keydown", swallow, { capture: true });
    return () => window.removeEventListener("keydown", swallow, { capture: true });
  }, [slot]);

  const start = async (name: string) => {
    await core.invoke("startComboHotkeyCapture");
    setSlot(name);
    let asking = false;
    timer.current = scheduler.every(k_capture_poll_ms, () => {
      if (asking) return;
      asking = true;
      core
        .invoke("pollComboHotkeyCapture")
        .catch(() => null)
        .then(async (answer) => {
          asking = false;
          const combo = asCombo(answer);
          if (combo === null || timer.current === undefined) return;
          scheduler.cancel(timer.current);
          timer.current = undefined;
          try {
            await core.invoke("setComboHotkey", { name, combo });
            setCombos((current) => ({ ...current, [name]: combo }));
            record.stored({ [`combo_${name}`]: JSON.stringify(combo) });
          } catch (error) {
            logError(`[settings] set_combo_hotkey failed: ${String(error)}`);
          } finally {
            setSlot(null);
          }
        });
    });
  };

  return { combos, slot, start: (name: string) => void start(name) };
}
