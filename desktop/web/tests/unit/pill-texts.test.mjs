import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  countWords,
  formatElapsed,
  pillAccessibleName,
  shortLanguageCode,
  translateLabelFromEvent,
} from "../../src/pill/texts.ts";

test("short language codes, pair labels, elapsed time and word counts", () => {
  for (const [language, code] of [["auto", undefined], ["", undefined], ["de", "DE"], ["hi+en", "HI+"], ["yue", "YUE"]]) {
    assert.equal(shortLanguageCode(language), code, language);
  }
  for (const [payload, label] of [['["en","de"]', "EN→DE"], ["null", undefined], ["", undefined], ['["en",1]', undefined]]) {
    assert.equal(translateLabelFromEvent(payload), label, payload);
  }
  for (const [ms, text] of [[0, "0:00"], [9_999, "0:09"], [61_000, "1:01"], [754_000, "12:34"]]) {
    assert.equal(formatElapsed(ms), text, String(ms));
  }
  for (const [payload, words] of [
    ["", 0],
    [undefined, 0],
    ["  one\ttwo\nthree  ", 3],
    ["hello", 1],
    [JSON.parse('{"toString":1}'), 0],
    [["two words"], 0],
  ]) {
    assert.equal(countWords(payload), words, JSON.stringify(payload));
  }
});

describe("accessible names", () => {
  const base = {
    status: "idle",
    toggleMode: false,
    noSound: false,
    elapsedMs: 0,
    errorKind: "silent",
    wordCount: 0,
    pasted: true,
    hotkey: "RightCommand",
    offer: undefined,
  };
  const cases = [
    [{}, "Vesk, ready. Hold Right Super to dictate."],
    [{ toggleMode: true, hotkey: "Fn" }, "Vesk, ready. Tap Fn to dictate."],
    [{ status: "recording", elapsedMs: 7_900 }, "Recording, 7 seconds"],
    [{ status: "recording", noSound: true }, "Recording, no sound"],
    [{ status: "processing" }, "Writing it down"],
    [{ status: "done", wordCount: 1 }, "Pasted, 1 word"],
    [{ status: "done", wordCount: 12, pasted: false }, "Sent, 12 words"],
    [{ status: "error", errorKind: "nowhere" }, "Copied, nowhere to paste. Press Ctrl+V to paste it."],
    [{ status: "error", errorKind: "consent" }, "Copied. Allow typing in the system dialog first. Press Ctrl+V to paste it."],
    [{ status: "error", errorKind: "refused" }, "Typing was not allowed. Copied, press Ctrl+V to paste it."],
    [{ status: "error", errorKind: "network" }, "Error: can't reach server"],
    [{ status: "too-short" }, "Hold the key a little longer to dictate"],
    [{ status: "rewritten" }, "Rewritten. Click to undo."],
    [{ status: "unchanged" }, "No changes needed"],
    [{ status: "call", offer: { kind: "start", app: "Zoom" } }, "Call started in Zoom. Take notes?"],
    [{ status: "call", offer: { kind: "ended", app: "Zoom" } }, "Call ended in Zoom. Stop notes?"],
    [
      { status: "call", offer: { kind: "unheard", app: "microphone", device: "USB Mic", default: "Built-in" } },
      "We can't hear you. Vesk is using USB Mic. Switch to Built-in?",
    ],
    [
      { status: "call", offer: { kind: "unheard", app: "microphone", device: "USB Mic", default: "USB Mic" } },
      "We can't hear you. Vesk is using USB Mic.",
    ],
    [{ status: "call", offer: { kind: "unheard", app: "microphone" } }, "We can't hear you. Vesk is using another microphone."],
  ];
  for (const [change, name] of cases) {
    test(name, () => assert.equal(pillAccessibleName({ ...base, ...change }), name));
  }
});
