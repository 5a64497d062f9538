/** Onboarding's step rule and its status check: which screens show, in which order. */

import type { Core } from "../core/channel";
import type { SystemCheck } from "../core/catalogue";

export type Step = "signin" | "mic" | "ax" | "linux" | "hotkey" | "try" | "finish";

export const k_steps: readonly Step[] = ["signin", "mic", "ax", "linux", "hotkey", "try", "finish"];

export const k_rail_labels = ["Account", "Permissions", "Hotkey", "Try it"] as const;

/** Where a step stands on the rail; finish shows none. */
export const k_rail_position: Readonly<Record<Step, number | null>> = {
  signin: 0,
  mic: 1,
  ax: 1,
  linux: 1,
  hotkey: 2,
  try: 3,
  finish: null,
};

export const k_recommended_hotkey = "RightControl";

export interface StepContext {
  signedIn: boolean;
  mac: boolean;
  micGranted: boolean;
  axGranted: boolean;
  linuxOk: boolean;
  onboarded: boolean;
}

export interface Status {
  mic: string;
  ax: boolean;
  sys: Required<{ [K in keyof SystemCheck]: boolean }>;
  hotkey: string;
}

/** What a core that cannot check its system is taken to have: everything. */
const k_system_ok: Status["sys"] = { mic: true, x11: true, xdotool: true, wayland: false, keys: true, typing: true, toggle: false };

export function needed(step: Step, context: StepContext): boolean {
  switch (step) {
    case "signin":
      return !context.signedIn;
    case "mic":
      return context.mac && !context.micGranted;
    case "ax":
      return context.mac && !context.axGranted;
    case "linux":
      return !context.mac && !context.linuxOk;
    case "hotkey":
    case "try":
      return !context.onboarded;
    case "finish":
      return true;
  }
}

export function firstStep(context: StepContext): Step {
  return k_steps.find((step) => needed(step, context)) ?? "finish";
}

/** Signed out always goes to sign-in; otherwise the first needed step after `from`. */
export function nextStep(from: Step, context: StepContext): Step {
  if (!context.signedIn) return "signin";
  return k_steps.slice(k_steps.indexOf(from) + 1).find((step) => needed(step, context)) ?? "finish";
}

/** The nearest earlier step other than sign-in that is the hotkey step or needed; null when there is none. */
export function backStep(from: Step, context: StepContext): Step | null {
  const earlier = k_steps.slice(0, k_steps.indexOf(from)).reverse();
  return earlier.find((step) => step !== "signin" && (step === "hotkey" || needed(step, context))) ?? null;
}

export function linuxOk(sys: Status["sys"]): boolean {
  return sys.mic && (sys.wayland ? sys.keys && sys.typing : sys.x11 && sys.xdotool);
}

export function contextOf(status: Status, signedIn: boolean, mac: boolean, onboarded: boolean): StepContext {
  return { signedIn, mac, micGranted: status.mic === "granted", axGranted: status.ax, linuxOk: linuxOk(status.sys), onboarded };
}

function parseSystem(answer: SystemCheck | null | undefined): Status["sys"] {
  if (answer === null || typeof answer !== "object") return k_system_ok;
  const flag = (key: keyof SystemCheck) => (typeof answer[key] === "boolean" ? (answer[key] as boolean) : k_system_ok[key]);
  return {
    mic: flag("mic"),
    x11: flag("x11"),
    xdotool: flag("xdotool"),
    wayland: flag("wayland"),
    keys: flag("keys"),
    typing: flag("typing"),
    toggle: flag("toggle"),
  };
}

/** The four questions at once; a failed one stands at its default, so a partial core still onboards. */
export async function checkStatus(core: Core): Promise<Status> {
  const [mic, ax, sys, hotkey] = await Promise.all([
    core.invoke("checkMicrophonePermission").then((word) => (typeof word === "string" ? word : "not_determined"), () => "not_determined"),
    core.invoke("checkAccessibility").then((granted) => granted === true, () => false),
    core.invoke("systemCheck").then(parseSystem, () => k_system_ok),
    core.invoke("getHotkey").then((name) => (typeof name === "string" ? name : ""), () => ""),
  ]);
  return { mic, ax, sys, hotkey };
}

/** The hotkey the later steps talk about. */
export function hotkeyOf(status: Status | null): string {
  return status === null || status.hotkey === "" ? k_recommended_hotkey : status.hotkey;
}
