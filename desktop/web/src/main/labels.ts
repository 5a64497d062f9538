import { currentOs, type Os } from "./platform";

/** A key combination of the configuration; key codes are macOS virtual key codes everywhere. */
export interface Combo {
  keycode: number;
  ctrl: boolean;
  cmd: boolean;
  shift: boolean;
  alt: boolean;
}

// The stored names come from another keyboard's words; what is shown is what
// a Linux keyboard's caps and the desktop's own settings call those keys.
const k_hotkey_labels: Readonly<Record<string, string>> = {
  RightOption: "AltGr",
  Option: "AltGr",
  LeftOption: "Left Alt",
  RightCommand: "Right Super",
  LeftCommand: "Left Super",
  RightControl: "Right Ctrl",
  LeftControl: "Left Ctrl",
  Fn: "Fn",
};

/** What the keyboard shows for a configured dictation key name. */
export function hotkeyLabel(name: string): string {
  return Object.hasOwn(k_hotkey_labels, name) ? k_hotkey_labels[name]! : name;
}

const k_key_names: ReadonlyMap<number, string> = new Map([
  [0, "A"], [11, "B"], [8, "C"], [2, "D"], [14, "E"], [3, "F"], [5, "G"], [4, "H"], [34, "I"],
  [38, "J"], [40, "K"], [37, "L"], [46, "M"], [45, "N"], [31, "O"], [35, "P"], [12, "Q"], [15, "R"],
  [1, "S"], [17, "T"], [32, "U"], [9, "V"], [13, "W"], [7, "X"], [16, "Y"], [6, "Z"],
  [18, "1"], [19, "2"], [20, "3"], [21, "4"], [23, "5"], [22, "6"], [26, "7"], [28, "8"], [25, "9"], [29, "0"],
  [49, "Space"], [36, "↵"], [51, "⌫"], [53, "Esc"], [123, "←"], [124, "→"], [125, "↓"], [126, "↑"],
]);

export const k_no_combo = "—";

function keyName(code: number): string {
  return k_key_names.get(code) ?? `KC${code}`;
}

/** The label of a key combination; "—" when there is none. */
export function comboLabel(combo: Combo | null | undefined, os: Os = currentOs()): string {
  if (combo === null || combo === undefined) return k_no_combo;
  const key = keyName(combo.keycode);
  if (os === "mac") {
    return (combo.ctrl ? "⌃" : "") + (combo.alt ? "⌥" : "") + (combo.shift ? "⇧" : "") + (combo.cmd ? "⌘" : "") + key;
  }
  const parts: string[] = [];
  // The Linux shell names its platform "windows" for the service's sake; the key is still Super here.
  if (os === "windows" && combo.cmd) parts.push("Super");
  if (combo.ctrl) parts.push("Ctrl");
  if (combo.alt) parts.push("Alt");
  if (combo.shift) parts.push("Shift");
  if (os !== "windows" && combo.cmd) parts.push("Super");
  parts.push(key);
  return parts.join("+");
}
