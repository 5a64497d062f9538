// The main window's shared functions and rules around the history screen.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { coreOver } from "../../src/core/channel.ts";
import { classifyDictationError, errorLabel } from "../../src/main/dictationErrors.ts";
import { comboLabel, hotkeyLabel } from "../../src/main/labels.ts";
import { osOf } from "../../src/main/platform.ts";
import { recordingModeWatch } from "../../src/main/recordingMode.ts";
import { ManualScheduler } from "../../src/main/scheduler.ts";
import {
  isLoading,
  meetingIsLive,
  meetingStartRequest,
  navigationFor,
  onboardingReason,
  parseAuthState,
  quotaLifted,
  showsOnboarding,
} from "../../src/main/shell.ts";
import { DictationStatusModel } from "../../src/main/status.ts";

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe("labels", () => {
  test("hotkey names", () => {
    for (const [name, label] of [
      ["RightOption", "AltGr"],
      ["Option", "AltGr"],
      ["LeftOption", "Left Alt"],
      ["RightCommand", "Right Super"],
      ["LeftCommand", "Left Super"],
      ["RightControl", "Right Ctrl"],
      ["LeftControl", "Left Ctrl"],
      ["Fn", "Fn"],
      ["F13", "F13"],
      ["toString", "toString"],
    ]) {
      assert.equal(hotkeyLabel(name), label, name);
    }
  });

  test("combinations per platform", () => {
    const all = { keycode: 15, ctrl: true, alt: true, shift: true, cmd: true };
    for (const [combo, os, label] of [
      [null, "windows", "—"],
      [undefined, "mac", "—"],
      [all, "mac", "⌃⌥⇧⌘R"],
      // The Linux shell's platform word is "windows"; the key is Super all the same.
      [all, "windows", "Super+Ctrl+Alt+Shift+R"],
      [all, "other", "Ctrl+Alt+Shift+Super+R"],
      [{ keycode: 49, ctrl: false, alt: true, shift: false, cmd: false }, "other", "Alt+Space"],
      [{ keycode: 0, ctrl: false, alt: false, shift: false, cmd: false }, "windows", "A"],
      [{ keycode: 36, ctrl: true, alt: false, shift: false, cmd: false }, "mac", "⌃↵"],
      [{ keycode: 99, ctrl: true, alt: false, shift: false, cmd: false }, "windows", "Ctrl+KC99"],
    ]) {
      assert.equal(comboLabel(combo, os), label, JSON.stringify([combo, os]));
    }
  });

  test("the shell's platform name picks the platform", () => {
    assert.equal(osOf("windows"), "windows");
    assert.equal(osOf("macos"), "mac");
    assert.equal(osOf("linux"), "other");
    assert.equal(osOf(""), "other");
  });
});

describe("dictation errors", () => {
  test("the first matching rule names the kind", () => {
    for (const [message, kind] of [
      ["Allow typing in the system dialog, then try again", "consent"],
      ["Typing wasn't allowed. Your text is on the clipboard.", "refused"],
      ["Typing isn't available on Wayland yet", "wayland"],
      ["No text field had focus. Your text is on the clipboard.", "nowhere"],
      ["Vesk could not reach its server", "network"],
      ["No internet connection", "network"],
      ["No internet connection. The recording could not be saved on this computer and is not sent again.", "other"],
      ["Connection timed out. The recording could not be saved on this computer and is not sent again.", "other"],
      [
        "You've used your 1,000 words for this month \u00b7 resets Jun 1. The recording could not be saved on this computer and is not sent again.",
        "quota",
      ],
      ["The request timed out", "timeout"],
      ["No speech detected", "silent"],
      ["Recording too short", "silent"],
      ["No audio was captured from the microphone", "silent"],
      ["You've used your free words for this month", "quota"],
      ["Free tier limit reached", "quota"],
      ["You used all words this month", "quota"],
      ["Select the text first", "select"],
      ["Select text to translate", "translate"],
      ["Vesk could not rewrite the selection", "rewrite"],
      ["Accessibility access is off", "access"],
      ["The microphone is busy", "mic"],
      ["Server error (503)", "server"],
      ["The service is temporarily busy", "server"],
      ["Your session has expired", "server"],
      ["", "other"],
      [undefined, "other"],
      ["Something odd", "other"],
    ]) {
      assert.equal(classifyDictationError(message), kind, String(message));
    }
  });

  test("labels and hints; the silent hint follows the recording mode", () => {
    assert.deepEqual(errorLabel("silent", false), { label: "didn't catch that", hint: "· hold, speak, release" });
    assert.deepEqual(errorLabel("silent", true), { label: "didn't catch that", hint: "· tap, speak, tap" });
    assert.deepEqual(errorLabel("quota", true), { label: "monthly words used", hint: "· resets on the 1st" });
    assert.deepEqual(errorLabel("server", false), { label: "server error" });
  });
});

describe("navigation", () => {
  test("navigate payloads", () => {
    for (const [payload, expected] of [
      ["meetings:01HZXK3Q", { kind: "meetings", request: { to: "01HZXK3Q", n: 5 } }],
      ["meetings", { kind: "meetings", request: { to: "", n: 5 } }],
      ["settings", { kind: "settings", tab: null }],
      ["settings:account", { kind: "settings", tab: "account" }],
      ["settings:", { kind: "settings", tab: "" }],
      ["feedback", { kind: "feedback" }],
      ["dictionary", { kind: "none" }],
      [null, { kind: "none" }],
      ["", { kind: "none" }],
    ]) {
      assert.deepEqual(navigationFor(payload, 5), expected, String(payload));
    }
  });

  test("a call from call detection becomes a titled call request; other requests pass through", () => {
    const clock = () => "14:05";
    assert.deepEqual(meetingStartRequest({ app: "Zoom" }, 9, clock), {
      to: "start",
      req: { title: "Zoom call, 14:05", kind: "call" },
      n: 9,
    });
    const titled = { app: "Zoom", title: "Standup" };
    assert.deepEqual(meetingStartRequest(titled, 9, clock), { to: "start", req: titled, n: 9 });
    assert.deepEqual(meetingStartRequest(null, 9, clock), { to: "start", req: null, n: 9 });
  });

  test("a meeting counts as live while recording, paused or stopping", () => {
    for (const [state, live] of [["recording", true], ["paused", true], ["stopping", true], ["stopped", false], ["idle", false]]) {
      assert.equal(meetingIsLive({ state }), live, state);
    }
    assert.equal(meetingIsLive(null), false);
  });
});

describe("gate", () => {
  const signedIn = parseAuthState({ signed_in: true, email: "a@b.c", name: "A", plan: "pro", words_left: null });
  const signedOut = parseAuthState(null);

  test("loading until auth, both permissions and the onboarded flag are known", () => {
    const known = { auth: signedIn, accessibility: false, microphone: true, onboarded: true, finishedNow: false };
    assert.equal(isLoading(known), false);
    for (const key of ["auth", "accessibility", "microphone", "onboarded"]) {
      assert.equal(isLoading({ ...known, [key]: null }), true, key);
    }
  });

  test("onboarding shows when signed out, or when not onboarded and not finished in this run", () => {
    for (const [auth, onboarded, finishedNow, shows] of [
      [signedOut, true, false, true],
      [signedOut, true, true, true],
      [signedIn, false, false, true],
      [signedIn, false, true, false],
      [signedIn, true, false, false],
    ]) {
      assert.equal(showsOnboarding({ auth, accessibility: true, microphone: true, onboarded, finishedNow }), shows);
    }
  });

  test("a stored first run after onboarding is again with an earlier account, else migrate", () => {
    assert.equal(onboardingReason("first", false, true), "first");
    assert.equal(onboardingReason("first", true, true), "again");
    assert.equal(onboardingReason("first", true, false), "migrate");
    assert.equal(onboardingReason("out", true, true), "out");
  });

  test("the quota error lifts on the paid tier or with words left", () => {
    for (const [user, lifted] of [
      [{ tier: "pro" }, true],
      [{ tier: "free", words_limit: 2000, words_this_month: 1999 }, true],
      [{ tier: "free", words_limit: 2000, words_this_month: 2000 }, false],
      [{ tier: "free", words_limit: 10 }, true],
      [{ tier: "free", words_limit: null, words_this_month: 0 }, false],
      [{ tier: "free" }, false],
    ]) {
      assert.equal(quotaLifted({ user }), lifted, JSON.stringify(user));
    }
    assert.equal(quotaLifted(null), false);
  });
});

describe("dictation status", () => {
  function status(handlers = {}) {
    const calls = [];
    const core = {
      invoke(cmd) {
        calls.push(cmd);
        const answer = handlers[cmd];
        return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer ?? null);
      },
    };
    const scheduler = new ManualScheduler();
    return { calls, scheduler, model: new DictationStatusModel(coreOver(core), scheduler) };
  }

  test("follows a take from recording to idle; only a non-empty text asks for a fetch", () => {
    const { model } = status();
    model.recordingStarted();
    assert.equal(model.status, "recording");
    model.recordingProcessing();
    assert.equal(model.status, "processing");
    assert.equal(model.transcriptionComplete("  "), false);
    assert.equal(model.status, "idle");
    assert.equal(model.transcriptionComplete("hello"), true);
  });

  test("an error shows for 3 s and its text stays until the next recording", () => {
    const { scheduler, model } = status();
    model.recordingError("No speech detected");
    assert.equal(model.status, "error");
    scheduler.advance(2_999);
    assert.equal(model.status, "error");
    scheduler.advance(1);
    assert.equal(model.status, "idle");
    assert.equal(model.errorText, "No speech detected");
    model.recordingStarted();
    assert.equal(model.errorText, "");
  });

  test("a quota error re-checks the account every 60 s and on window opening, and clears once words are back", async () => {
    let account = { user: { tier: "free", words_limit: 100, words_this_month: 100 } };
    const calls = [];
    const core = { invoke: (cmd) => (calls.push(cmd), Promise.resolve(account)) };
    const scheduler = new ManualScheduler();
    const model = new DictationStatusModel(coreOver(core), scheduler);
    model.windowOpened();
    assert.deepEqual(calls, []);
    model.recordingError("You've used your free words this month");
    scheduler.advance(60_000);
    model.windowOpened();
    await settle();
    assert.deepEqual(calls, ["get_account_info", "get_account_info"]);
    assert.equal(model.quotaError, true);
    account = { user: { tier: "pro" } };
    scheduler.advance(60_000);
    await settle();
    assert.equal(model.errorText, "");
    scheduler.advance(120_000);
    await settle();
    assert.equal(calls.length, 3);
  });

  test("the auto-stop warning stays", () => {
    const { model } = status();
    model.recordingAutoStopped();
    model.recordingStarted();
    assert.equal(model.warningText, "Recording auto-stopped (10 min limit)");
  });
});

describe("recording mode watch", () => {
  function core(answer) {
    const handlers = new Map();
    return {
      emit: (event, payload) => handlers.get(event)?.(payload),
      invoke: () => (answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer)),
      listen: (event, handler) => (handlers.set(event, handler), Promise.resolve(() => handlers.delete(event))),
    };
  }

  test("starts false, takes the answer, follows changes, stops on request", async () => {
    // A failed ask leaves the first false alone.
    for (const [answer, first] of [["toggle", [false, true]], ["push_to_talk", [false, false]], [new Error("x"), [false]]]) {
      const c = core(answer);
      const seen = [];
      const stop = recordingModeWatch(coreOver(c), (toggle) => seen.push(toggle));
      await settle();
      assert.deepEqual(seen, first, String(answer));
      c.emit("recording-mode-changed", "toggle");
      stop();
      c.emit("recording-mode-changed", "push_to_talk");
      assert.deepEqual(seen, [...first, true]);
    }
  });

  test("a change that arrives before the answer is not undone by it", async () => {
    const c = core("push_to_talk");
    const seen = [];
    recordingModeWatch(coreOver(c), (toggle) => seen.push(toggle));
    c.emit("recording-mode-changed", "toggle");
    await settle();
    assert.deepEqual(seen, [false, true]);
  });
});
