import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { keyReport } from "../../src/keys.ts";
import { liveLine } from "../../src/onboarding/HotkeyStep.tsx";
import { k_chips, k_long_names, k_selectable } from "../../src/onboarding/keyboard.ts";
import { hotkeyLabel } from "../../src/main/labels.ts";
import { pageSetupFor } from "../../src/routing.ts";
import { createThemeFollower, parseTheme } from "../../src/theme.ts";

describe("window label to screen", () => {
  const transparentPill = { surface: false, transparent: true, pointer: true, mounting: "once" };
  const panel = { surface: false, transparent: true, pointer: false, mounting: "per-show" };
  const surface = { surface: true, transparent: false, pointer: false, mounting: "once" };
  const cases = [
    ["lang-pill", { screen: "lang-pill", ...transparentPill }],
    ["recording-overlay", { screen: "recording-pill", ...transparentPill }],
    ["translate-menu", { screen: "translate-menu", ...panel }],
    ["translate-preview", { screen: "translate-preview", ...panel }],
    ["rewrite-prompt", { screen: "rewrite-prompt", ...panel }],
    ["meeting", { screen: "meeting", ...surface }],
    ["main", { screen: "main", ...surface }],
    // Labels are compared whole and case by case; anything else is the main window.
    ["correction-toast", { screen: "main", ...surface }],
    ["Main", { screen: "main", ...surface }],
    ["lang-pill2", { screen: "main", ...surface }],
    ["", { screen: "main", ...surface }],
    ["__proto__", { screen: "main", ...surface }],
    ["toString", { screen: "main", ...surface }],
  ];
  for (const [label, expected] of cases) {
    test(JSON.stringify(label), () => assert.deepEqual(pageSetupFor(label), expected));
  }
});

describe("theme", () => {
  test("only the three theme names are themes", () => {
    for (const value of ["day", "night", "auto"]) assert.equal(parseTheme(value), value);
    for (const value of ["dark", "light", "", "Night", null, undefined, 1, { theme: "night" }]) {
      assert.equal(parseTheme(value), undefined, JSON.stringify(value));
    }
  });

  function follow() {
    const applied = [];
    const follower = createThemeFollower((theme) => applied.push(theme));
    return { applied, follower };
  }

  test("shows day until the stored theme is known", () => {
    const { applied, follower } = follow();
    assert.deepEqual(applied, ["day"]);
    follower.stored("night");
    assert.deepEqual(applied, ["day", "night"]);
  });

  test("an unknown stored theme or event payload leaves the theme as it is", () => {
    const { applied, follower } = follow();
    follower.stored("sepia");
    follower.changed("dark");
    follower.changed("");
    assert.deepEqual(applied, ["day"]);
  });

  test("events change the theme at once", () => {
    const { applied, follower } = follow();
    follower.stored("night");
    follower.changed("auto");
    follower.changed("day");
    assert.deepEqual(applied, ["day", "night", "auto", "day"]);
  });

  test("a stored theme answered after a change event does not undo it", () => {
    const { applied, follower } = follow();
    follower.changed("night");
    follower.stored("day");
    assert.deepEqual(applied, ["day", "night"]);
  });
});

describe("keys forwarded to the core", () => {
  const cases = [
    [{ type: "keydown", code: "ShiftLeft", repeat: false }, { code: "ShiftLeft", pressed: true }],
    [{ type: "keyup", code: "ShiftLeft", repeat: false }, { code: "ShiftLeft", pressed: false }],
    [{ type: "keydown", code: "ShiftLeft", repeat: true }, undefined],
    [{ type: "keydown", code: "AltRight", repeat: false }, { code: "AltRight", pressed: true }],
    [{ type: "keyup", code: "MetaRight", repeat: false }, { code: "MetaRight", pressed: false }],
    [{ type: "keydown", code: "Escape", repeat: false }, { code: "Escape", pressed: true }],
    [{ type: "keydown", code: "KeyA", repeat: false }, undefined],
    [{ type: "keydown", code: "CapsLock", repeat: false }, undefined],
    [{ type: "keypress", code: "ControlLeft", repeat: false }, undefined],
  ];
  for (const [event, expected] of cases) {
    test(`${event.type} ${event.code}${event.repeat ? " (repeat)" : ""}`, () => assert.deepEqual(keyReport(event), expected));
  }
});

describe("the hotkey step's words", () => {
  test("the drawn keys, the chips and the live line name the keys as a Linux keyboard does", () => {
    assert.deepEqual(k_selectable.map((name) => k_long_names[name]), ["Left Control", "Left Super", "Left Alt", "AltGr", "Right Control"]);
    assert.deepEqual(k_chips.map(hotkeyLabel), ["Right Ctrl", "AltGr", "Left Super"]);
    assert.equal(liveLine(false, false, "RightOption"), "Press AltGr now — the key lights up here when Vesk sees it.");
    assert.equal(liveLine(false, true, "LeftCommand"), "We can't see your key yet. Press Left Super once more.");
    assert.equal(liveLine(true, true, "LeftCommand"), "Vesk sees your key.");
  });
});
