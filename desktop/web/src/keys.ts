// The hotkey handling of the core cannot see modifier keys while a web view has
// focus on Windows, so the page forwards them.

export const k_forwarded_key_codes: ReadonlySet<string> = new Set([
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "MetaLeft",
  "MetaRight",
  "ShiftLeft",
  "ShiftRight",
  "Escape",
]);

export interface KeyReport {
  code: string;
  pressed: boolean;
}

/** What to send for a key event, or undefined for keys the core does not need. */
export function keyReport(event: { type: string; code: string; repeat: boolean }): KeyReport | undefined {
  if (event.repeat || !k_forwarded_key_codes.has(event.code)) return undefined;
  if (event.type === "keydown") return { code: event.code, pressed: true };
  if (event.type === "keyup") return { code: event.code, pressed: false };
  return undefined;
}
