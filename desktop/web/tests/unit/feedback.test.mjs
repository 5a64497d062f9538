import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  appendTranscript,
  attachmentError,
  draftItems,
  formatDuration,
  formatSize,
  k_kinds,
  sendError,
  sendSummary,
  voiceError,
} from "../../src/feedback/model.ts";

const k_again = "That did not work. Try again in a moment.";

describe("feedback texts", () => {
  test("errors read by their code", () => {
    const cases = [
      [attachmentError, "too_many", "A report can carry 6 attachments. Remove one to add another."],
      [attachmentError, "too_large:25", "That file is over 25 MB. Try a shorter recording or a smaller file."],
      [attachmentError, "too_large", k_again],
      [attachmentError, "empty_file", "That file is empty."],
      [attachmentError, "unavailable", "Capturing the screen isn't available on this computer. Add a screenshot as a file instead."],
      [attachmentError, "screenshot_failed: cannot open the X display", "Vesk could not take a picture of the screen. Add a screenshot as a file instead."],
      [sendError, "not signed in: auth_required", "Sign in to send feedback."],
      [sendError, "offline", "You seem to be offline. Your text is still here; try again."],
      [sendError, "offline now", k_again],
      [sendError, "http_429 retry_after=30", "Too many reports just now. Try again in a minute."],
      [sendError, "timeout", "Sending took too long. Everything is still here; try again."],
      [sendError, "http_413", "The attachments are too large to send. Remove the biggest one and try again."],
      [sendError, "http_4130", k_again],
      [sendError, "http_415", "One of the files is of a kind we can't take. Remove it and try again."],
    ];
    for (const [read, code, text] of cases) assert.equal(read(code), text, code);
    assert.equal(voiceError("microphone_timeout", "x"), "Your microphone didn't answer. Check Settings → Audio, then try again.");
    assert.equal(voiceError("microphone busy", "fallback"), "fallback");
  });

  test("sizes and durations", () => {
    const sizes = [
      [0, "1 KB"],
      [1025, "2 KB"],
      [1_048_575, "1024 KB"],
      [1_048_576, "1.0 MB"],
      [2_621_440, "2.5 MB"],
    ];
    for (const [bytes, text] of sizes) assert.equal(formatSize(bytes), text, String(bytes));
    const durations = [
      [0, "0:00"],
      [59_499, "0:59"],
      [59_500, "1:00"],
      [180_000, "3:00"],
    ];
    for (const [ms, text] of durations) assert.equal(formatDuration(ms), text, String(ms));
  });

  test("a transcript follows typed text after an empty line, or stands alone", () => {
    assert.equal(appendTranscript("It flickers.  \n\n", "And it hangs."), "It flickers.\n\nAnd it hangs.");
    assert.equal(appendTranscript(" \n ", "And it hangs."), "And it hangs.");
  });
});

describe("what a report sends", () => {
  test("the summary names what the form holds", () => {
    const items = draftItems([
      { id: "v", role: "voice", name: "voice-note.wav", mime: "audio/wav", bytes: 600_000, duration_ms: 65_000 },
      { id: "s1", role: "screenshot", name: "screenshot-1.png", mime: "image/png", bytes: 300_000 },
      { id: "s2", role: "screenshot", name: "screenshot-2.png", mime: "image/png", bytes: 300_000 },
      { id: "r", role: "recording", name: "screen-recording.webm", mime: "video/webm", bytes: 900_000, duration_ms: 9000 },
      { id: "f", role: "file", name: "a.log", mime: "text/plain", bytes: 10 },
      { id: "x", role: "sticker", name: "odd" },
      null,
    ]);
    assert.deepEqual(items.map((item) => item.id), ["v", "s1", "s2", "r", "f"]);
    assert.equal(
      sendSummary(k_kinds[2], " It hangs. ", items, true),
      "What we send: Change request · 9 characters · voice note 1:05 · 2 screenshots · screen recording · 1 file · diagnostics (2.0 MB)",
    );
    assert.equal(sendSummary(k_kinds[0], "  ", [], false), "What we send: Bug");
    assert.deepEqual(draftItems(null), []);
  });
});
