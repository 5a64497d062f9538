/** The drawn keyboard of the hotkey step: three rows, the modifier keys selectable. */

export interface Key {
  text: string;
  width: number;
  /** The hotkey name of a selectable key. */
  hotkey?: string;
}

const letters = (chars: string): Key[] => [...chars].map((text) => ({ text, width: 38 }));

export const k_keyboard: readonly (readonly Key[])[] = [
  [{ text: "caps", width: 72 }, ...letters("ASDFGHJKL;"), { text: "enter", width: 76 }],
  [{ text: "shift", width: 94 }, ...letters("ZXCVBNM,."), { text: "shift", width: 104 }],
  [
    { text: "ctrl", width: 50, hotkey: "LeftControl" },
    { text: "super", width: 48, hotkey: "LeftCommand" },
    { text: "alt", width: 46, hotkey: "LeftOption" },
    { text: "", width: 210 },
    { text: "alt gr", width: 54, hotkey: "RightOption" },
    { text: "menu", width: 44 },
    { text: "ctrl", width: 58, hotkey: "RightControl" },
    { text: "◂▾▸", width: 64 },
  ],
];

/** What a screen reader says for each selectable key: the names on a Linux keyboard's caps. */
export const k_long_names: Readonly<Record<string, string>> = {
  LeftOption: "Left Alt",
  LeftCommand: "Left Super",
  RightOption: "AltGr",
  LeftControl: "Left Control",
  RightControl: "Right Control",
};

/** The selectable keys in layout order. */
export const k_selectable: readonly string[] = k_keyboard.flat().flatMap((key) => (key.hotkey === undefined ? [] : [key.hotkey]));

export const k_chips: readonly string[] = ["RightControl", "RightOption", "LeftCommand"];

export function isSelectable(name: string | null | undefined): name is string {
  return typeof name === "string" && k_selectable.includes(name);
}

/** The selectable key `by` places away from `from`, wrapping at both ends. */
export function cycle(from: string, by: 1 | -1): string {
  const index = k_selectable.indexOf(from);
  const length = k_selectable.length;
  return k_selectable[(((index < 0 ? 0 : index) + by) % length + length) % length]!;
}
