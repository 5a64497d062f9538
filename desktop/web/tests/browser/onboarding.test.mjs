// Onboarding in the main window against the fake shell: the sign-in step and its
// events, the hotkey step's live capture, the first dictation into the practice
// field, the finish, and screenshots of every step by day and by night.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, useBrowser } from "./harness.mjs";

useBrowser();

const ok = (value) => ({ ok: true, value });
const k_ada = { signed_in: true, email: "ada.lovelace@example.com", name: "Ada Lovelace", plan: "free", words_left: 640 };
const k_signed_out = { signed_in: false, email: null, name: null, plan: null, words_left: null };

function answers(extra = {}) {
  return {
    auth_state: ok(k_signed_out),
    get_onboarding_completed: ok(false),
    check_accessibility: ok(true),
    check_microphone_permission: ok("granted"),
    get_hotkey: ok("RightControl"),
    get_history: ok([]),
    ...extra,
  };
}

const calls = async (w, cmd) => (await w.posted()).filter((m) => m.cmd === cmd).map((m) => m.args);
const waitCalls = (w, cmd, count) =>
  w.page.waitForFunction(([c, n]) => window.__fake.posted.filter((m) => m.cmd === c).length >= n, [cmd, count]);
const setAnswer = (w, cmd, answer) => w.page.evaluate(([c, a]) => (window.__fake.answers[c] = a), [cmd, answer]);
const rail = (w, name) => w.page.getByRole("list", { name }).waitFor();
// The screens rise and fade in: a picture is taken once the finite animations are over.
const settle = (w) =>
  w.page.evaluate(() =>
    Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))),
  );
const shot = async (w, name) => {
  await settle(w);
  await w.page.screenshot({ path: path.join(artifacts, `onboarding-${name}.png`) });
};

describe("onboarding", () => {
  test("sign-in: the start command, the waiting code, the browser page through open_url only, auth events, signed in", async () => {
    const w = await openWindow({ label: "main", answers: answers(), hold: ["start_sign_in"] });
    await w.page.getByRole("heading", { name: "Hold a key, speak, release." }).waitFor();
    await rail(w, "Step 1 of 4, Account");
    const start = w.page.url();
    await w.page.getByRole("button", { name: "Continue with Apple" }).click();
    await waitCalls(w, "start_sign_in", 1);
    assert.deepEqual(await calls(w, "start_sign_in"), [{ provider: "apple" }]);
    const url = "https://vesk.app/signin?ticket=t1";
    await w.release("start_sign_in", ok({ code: "ab3 x9z", url }));
    await w.page.getByRole("img", { name: "Code A B 3 X 9 Z" }).waitFor();
    assert.equal(await w.page.locator(".fr-code").textContent(), "AB3-X9Z");

    await w.page.getByRole("button", { name: "Open again" }).click();
    await waitCalls(w, "open_url", 1);
    assert.deepEqual(await calls(w, "open_url"), [{ url }]);
    // The window itself never goes to the sign-in page.
    assert.equal(w.page.url(), start);

    await w.event("auth-error", { kind: "offline", message: "" });
    await w.page.getByText("// can't reach Plinox · checking again…").waitFor();
    await w.event("auth-error", { kind: "expired", message: "That sign-in link expired. Start again." });
    await w.page.getByRole("heading", { name: "That sign-in link expired." }).waitFor();
    // Enter tries again with the provider chosen before.
    await w.page.keyboard.press("Enter");
    await waitCalls(w, "start_sign_in", 2);
    assert.deepEqual((await calls(w, "start_sign_in"))[1], { provider: "apple" });
    await w.release("start_sign_in", { ok: false, error: "network unreachable" });
    await w.page.getByRole("heading", { name: "You're offline." }).waitFor();
    await w.page.keyboard.press("Escape");
    await w.page.getByRole("button", { name: "Continue with Google" }).waitFor();

    await w.event("auth-changed", k_ada);
    await w.page.getByRole("heading", { name: "Welcome, Ada." }).waitFor();
    // It goes on by itself to the hotkey step.
    await rail(w, "Step 3 of 4, Hotkey");
    const pill = (await calls(w, "set_pill_visible")).map((args) => args.visible);
    assert.deepEqual(pill, [false, true]);
    const lines = (await w.logLines()).map((l) => l.message);
    for (const line of [
      "[fr] event=first_launch onboarded=false",
      "[fr] event=step_shown step=signin",
      "[fr] event=signin_started provider=apple",
      "[fr] event=signin_failed reason=offline",
      "[fr] event=signin_failed reason=expired",
      "[fr] event=step_shown step=hotkey",
    ]) {
      assert.ok(lines.includes(line), line);
    }
    assert.deepEqual((await calls(w, "plugin:window|set_size"))[0], { width: 720, height: 520 });
    await w.page.close();
  });

  // The core's own sentences. A refused start first says "auth-error" with the kind and then fails
  // the command with the same sentence; a failed poll says only "auth-error".
  const k_failures = {
    update_required: {
      message: "This version of Vesk can no longer sign in. Please update Vesk.",
      heading: "This Vesk is too old to sign in.",
      lead: "Download the current Vesk from vesk.app, then sign in there.",
    },
    denied: {
      message: "That sign-in could not be completed. Start again.",
      heading: "That sign-in didn't finish.",
      lead: "The sign-in was refused for this Mac. Start again from here.",
    },
  };
  for (const [kind, failure] of Object.entries(k_failures)) {
    // The refusal's sentence: the core's own, none, or one the page does not know, where the event decides.
    for (const [way, event, refusal] of [
      ["the event, then the refused start", true, failure.message],
      ["a refused start alone", false, failure.message],
      ["the event alone, while waiting", true, null],
      ["the event, then a refusal in other words", true, "Sign-in refused."],
    ]) {
      test(`sign-in failure ${kind}: ${way}`, async () => {
        const w = await openWindow({ label: "main", answers: answers(), hold: ["start_sign_in"] });
        await w.page.getByRole("button", { name: "Continue with Google" }).click();
        await waitCalls(w, "start_sign_in", 1);
        if (refusal === null) {
          await w.release("start_sign_in", ok({ code: "abc123", url: "https://vesk.app/s" }));
          await w.page.getByRole("heading", { name: "Finish in your browser." }).waitFor();
        }
        if (event) await w.event("auth-error", { kind, message: failure.message });
        if (refusal !== null) await w.release("start_sign_in", { ok: false, error: refusal });
        await w.delivered();
        assert.equal(await w.page.locator(".fr-h").textContent(), failure.heading);
        assert.equal(await w.page.locator(".fr-lead").textContent(), failure.lead);
        if (kind === "update_required") await w.page.getByRole("button", { name: "Get the new Vesk" }).waitFor();
        const failed = (await w.logLines()).map((l) => l.message).filter((m) => m.startsWith("[fr] event=signin_failed"));
        assert.deepEqual(failed, [`[fr] event=signin_failed reason=${kind}`]);
        await w.page.close();
      });
    }
  }

  test("an update offered during sign-in is staged and the line says where the package waits", async () => {
    const staged = "/home/ada/.cache/vesk/updates/vesk-1.11.0.pkg";
    const w = await openWindow({
      label: "main",
      answers: answers({
        "plugin:updater|check": ok({ version: "1.11.0", currentVersion: "1.10.18", date: "2026-10-20", body: "Faster" }),
      }),
      hold: ["plugin:updater|download_and_install"],
    });
    const line = w.page.locator(".fr-update");
    await line.getByRole("button", { name: "Update now" }).click();
    await line.getByText("installing…").waitFor();
    await w.release("plugin:updater|download_and_install", ok({ staged }));
    await line.getByText("package manager", { exact: false }).waitFor();
    assert.equal(await line.textContent(), `Vesk v1.11.0 is downloaded. Install it with your package manager: ${staged}`);
    assert.equal(await line.getByRole("button").count(), 0);
    await shot(w, "update-staged");
  });

  test("switching account with unsent work asks first", async () => {
    const w = await openWindow({ label: "main", answers: answers({ sign_out: ok({ dictations: 2, unsent: 0, meetings: 1 }) }) });
    await w.page.getByRole("button", { name: "Continue with Google" }).waitFor();
    await w.event("auth-changed", k_ada);
    // Switch comes before the step goes on by itself; the open question then holds it.
    await w.page.getByRole("heading", { name: "Welcome, Ada." }).waitFor();
    await w.page.getByRole("button", { name: "Switch account" }).click();
    const dialog = w.page.getByRole("alertdialog", { name: "Switch account?" });
    await dialog.getByText("Not in your account yet: 2 dictations, 1 meeting. Vesk could not send them.", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Switch anyway" }).click();
    await waitCalls(w, "sign_out", 2);
    assert.deepEqual(await calls(w, "sign_out"), [{ force: false }, { force: true }]);
    await shot(w, "switch-confirm");
    await w.page.close();
  });

  for (const theme of ["day", "night"]) {
    test(`hotkey, first dictation and finish (${theme})`, async () => {
      fs.mkdirSync(artifacts, { recursive: true });
      const w = await openWindow({
        label: "main",
        answers: answers({ get_theme: ok(theme), auth_state: ok(k_ada), get_hotkey: ok("") }),
        hold: theme === "day" ? [] : ["start_sign_in"],
      });
      await rail(w, "Step 3 of 4, Hotkey");
      await w.page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      const radio = (name) => w.page.getByRole("radio", { name });
      assert.equal(await radio("Right Control").getAttribute("aria-checked"), "true");
      // The keys and chips carry the names on a Linux keyboard.
      for (const name of ["Left Control", "Left Super", "Left Alt", "AltGr", "Right Control"]) await radio(name).waitFor();
      assert.deepEqual(await w.page.locator(".fr-chip").allTextContents(), ["Right Ctrlrecommended", "AltGr", "Left Super"]);
      // The live line is a live region a screen reader hears whole, key name included.
      const live = w.page.getByRole("status", { name: "Press Right Ctrl now — the key lights up here when Vesk sees it." });
      await live.waitFor();
      assert.equal(await live.getAttribute("aria-live"), "polite");
      await shot(w, `hotkey-${theme}`);

      // A press of another selectable key selects it; one that is not selectable changes nothing.
      await setAnswer(w, "poll_hotkey_capture", ok("KeyA"));
      await waitCalls(w, "start_hotkey_capture", 2);
      assert.equal(await radio("Right Control").getAttribute("aria-checked"), "true");
      await setAnswer(w, "poll_hotkey_capture", ok("LeftOption"));
      await w.page.getByRole("status", { name: "Vesk sees your key." }).waitFor();
      await setAnswer(w, "poll_hotkey_capture", ok(null));
      assert.equal(await radio("Left Alt").getAttribute("aria-checked"), "true");
      assert.ok((await calls(w, "set_hotkey")).some((args) => args.name === "LeftOption"));
      // The dictation the key starts in the core is cancelled.
      await w.event("recording-started", null);
      await waitCalls(w, "cancel_recording", 1);
      await shot(w, `hotkey-seen-${theme}`);
      await w.page.getByRole("radio", { name: "Left Alt" }).focus();
      await w.page.keyboard.press("ArrowRight");
      assert.equal(await radio("AltGr").getAttribute("aria-checked"), "true");
      await w.page.getByRole("button", { name: "Try it" }).click();

      await rail(w, "Step 4 of 4, Try it");
      const field = w.page.getByRole("textbox", { name: "Practice field" });
      await field.waitFor();
      assert.ok(await field.evaluate((el) => el === document.activeElement));
      await w.event("recording-started", null);
      for (let i = 0; i < 20; i += 1) await w.event("audio-level", (i % 5) / 10);
      await w.page.getByRole("heading", { name: "Listening…" }).waitFor();
      await shot(w, `try-recording-${theme}`);
      await w.event("recording-processing", null);
      await w.page.getByRole("heading", { name: "One moment." }).waitFor();
      await w.event("transcription-complete", "Let's meet on Thursday.");
      await w.page.getByRole("heading", { name: "That's it." }).waitFor();
      await w.page.waitForFunction(() => document.querySelector(".fr-field").value === "Let's meet on Thursday.");
      await w.page.getByText(/^✓ \d+\.\d s · 4 words$/).waitFor();
      await shot(w, `try-done-${theme}`);

      // When the core's paste already put the text into the field, it is not added twice.
      await w.page.getByRole("button", { name: "Say another" }).click();
      assert.equal(await field.inputValue(), "");
      await w.event("recording-processing", null);
      await field.fill("Pasted already.");
      await w.event("transcription-complete", "Pasted already.");
      await w.page.getByRole("heading", { name: "That's it." }).waitFor();
      await w.page.waitForTimeout(900);
      assert.equal(await field.inputValue(), "Pasted already.");

      await w.page.getByRole("button", { name: "Done" }).click();
      await w.page.getByRole("heading", { name: "You're ready, Ada." }).waitFor();
      await w.page.getByText("1,000 words a month. You've used 360.").waitFor();
      await shot(w, `finish-${theme}`);
      await w.page.getByRole("checkbox", { name: "Start Vesk when I log in" }).uncheck();
      await w.page.getByRole("button", { name: "Start dictating" }).click();
      await w.page.getByText("Your dictations will show up here.").waitFor();
      assert.deepEqual(await calls(w, "set_autostart"), [{ enabled: false }]);
      assert.deepEqual(await calls(w, "set_onboarding_completed"), [{ completed: true }]);
      assert.equal((await calls(w, "plugin:window|hide")).length, 1);
      assert.ok((await w.logLines()).some((l) => l.message === "[fr] event=completed launch_at_login=false"));
      assert.deepEqual(await w.violations(), []);
      await w.page.close();
    });
  }

  test("welcome, waiting and failure screens by day and by night", async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    for (const theme of ["day", "night"]) {
      const w = await openWindow({ label: "main", answers: answers({ get_theme: ok(theme), start_sign_in: ok({ code: "abc123", url: "https://vesk.app/s" }) }) });
      await w.page.getByRole("button", { name: "Continue with Google" }).waitFor();
      await w.page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await shot(w, `welcome-${theme}`);
      await w.page.getByRole("button", { name: "Continue with email" }).click();
      await w.page.getByRole("heading", { name: "Finish in your browser." }).waitFor();
      await shot(w, `waiting-${theme}`);
      await w.event("auth-error", { kind: "server", message: "unexpected" });
      await w.page.getByRole("heading", { name: "That sign-in didn't finish." }).waitFor();
      await shot(w, `failed-${theme}`);
      await w.page.close();
    }
  });

  test("the try step's failures, and a sign-out during it goes back to sign-in", async () => {
    const w = await openWindow({ label: "main", answers: answers({ auth_state: ok(k_ada) }) });
    await w.page.getByRole("button", { name: "Try it" }).click();
    await w.event("recording-started", null);
    await w.event("recording-error", "Vesk could not reach its server.");
    await w.page.getByRole("heading", { name: "Vesk couldn't reach its server." }).waitFor();
    await w.page.getByText("recording saved · sends when back online").waitFor();
    await w.page.getByRole("button", { name: "Try again" }).click();
    await w.event("transcription-silenced", null);
    await w.page.getByRole("heading", { name: "We didn't hear anything." }).waitFor();
    await w.page.getByRole("button", { name: "Sound Settings" }).click();
    await waitCalls(w, "open_url", 1);
    assert.deepEqual(await calls(w, "open_url"), [{ url: "ms-settings:sound" }]);

    await w.event("auth-changed", k_signed_out);
    await w.page.getByRole("button", { name: "Continue with Google" }).waitFor();
    await w.page.close();
  });

  test("Try it in another app finishes with start at login and hides the window", async () => {
    const w = await openWindow({ label: "main", answers: answers({ auth_state: ok(k_ada) }) });
    await w.page.getByRole("button", { name: "Try it" }).click();
    await w.event("transcription-complete", "Hello.");
    await w.page.getByRole("button", { name: "Try it in another app" }).click();
    await w.page.getByText("Your dictations will show up here.").waitFor();
    assert.deepEqual(await calls(w, "set_autostart"), [{ enabled: true }]);
    assert.equal((await calls(w, "plugin:window|hide")).length, 1);
    await w.page.close();
  });
});
