import assert from "node:assert/strict";
import fs from "node:fs";
import { describe, test } from "node:test";
import { classifySignInError, firstName, initials, signInCode, unsentSummary, wordsUsed } from "../../src/account/account.ts";
import { accountView, planLine, usagePercent } from "../../src/account/profile.ts";
import { backStep, firstStep, nextStep } from "../../src/onboarding/steps.ts";
import { nextPhase, withDictation } from "../../src/onboarding/practice.ts";

describe("account texts", () => {
  test("sign-in codes", () => {
    for (const [code, shown] of [["ab3 x9z", "AB3-X9Z"], ["abc-123", "ABC-123"], ["abcd123", "ABCD123"], ["ab", "AB"], ["", ""]]) {
      assert.equal(signInCode(code), shown, code);
    }
  });
  test("first names and initials", () => {
    assert.equal(firstName({ name: "  Ada Lovelace ", email: "x@y.z" }), "Ada");
    assert.equal(firstName({ name: null, email: "a.lovelace@example.com" }), "A");
    assert.equal(firstName({ name: "", email: "grace_hopper@example.com" }), "Grace");
    assert.equal(firstName({ name: null, email: null }), null);
    assert.equal(initials("ada byron lovelace", null), "AB");
    assert.equal(initials(null, "zed@example.com"), "ZE");
    assert.equal(initials("", ""), "?");
  });
  test("unsent work, words used and sign-in errors", () => {
    assert.equal(unsentSummary({ dictations: 2, unsent: 1, meetings: 1 }), "2 dictations, 1 recording to transcribe, 1 meeting");
    assert.equal(unsentSummary({ dictations: 0, unsent: 3, meetings: 0 }), "3 recordings to transcribe");
    assert.equal(unsentSummary({ dictations: 0, unsent: 0, meetings: 0 }), "");
    assert.equal(wordsUsed({ words_left: null }), null);
    assert.equal(wordsUsed({ words_left: 1200 }), 0);
    for (const [error, kind] of [
      ["Update required", "update_required"],
      [{ kind: "DNS failure" }, "offline"],
      ["You're offline. Vesk needs the internet to sign in.", "offline"],
      ["denied", "denied"],
      ["link expired", "expired"],
      ["http_500", "server"],
    ]) {
      assert.equal(classifySignInError(error), kind, JSON.stringify(error));
    }
  });
  test("every sentence the core fails a sign-in with is read as its kind", () => {
    // The core's own header, so that a changed or added message shows here.
    const header = fs.readFileSync(new URL("../../../core/src/auth/sign_in.h", import.meta.url), "utf8");
    const messages = Object.fromEntries(
      [...header.matchAll(/constexpr std::string_view k_msg_(\w+)\s*=\s*"((?:[^"\\]|\\.)*)";/g)].map(([, name, text]) => [
        name,
        JSON.parse(`"${text}"`),
      ]),
    );
    const kinds = {
      poll_offline: "offline",
      start_offline: "offline",
      expired: "expired",
      denied: "denied",
      server: "server",
      update_required: "update_required",
    };
    assert.deepEqual(Object.keys(messages).sort(), Object.keys(kinds).sort());
    for (const [name, text] of Object.entries(messages)) assert.equal(classifySignInError(text), kinds[name], text);
  });
  test("the account record", () => {
    const free = accountView({ user: { words_this_month: 1500, email: "a@b.c" } });
    assert.equal(planLine(free), "Free — 1,500 / 1,000 words this month");
    assert.equal(usagePercent(free), 100);
    assert.equal(free.displayName, "a@b.c");
    assert.equal(free.avatarInitials, "A@");
    const pro = accountView({ user: { tier: "pro", first_name: "Ada" } });
    assert.equal(planLine(pro), "Pro — unlimited");
    assert.equal(usagePercent(pro), null);
    assert.equal(accountView("nonsense").tier, "free");
  });
});

describe("onboarding steps", () => {
  const base = { signedIn: true, mac: false, micGranted: true, axGranted: true, linuxOk: true, onboarded: false };
  test("which step comes first, next and back", () => {
    assert.equal(firstStep({ ...base, signedIn: false }), "signin");
    assert.equal(firstStep(base), "hotkey");
    assert.equal(firstStep({ ...base, onboarded: true }), "finish");
    assert.equal(firstStep({ ...base, linuxOk: false }), "linux");
    assert.equal(nextStep("signin", base), "hotkey");
    assert.equal(nextStep("hotkey", { ...base, signedIn: false }), "signin");
    assert.equal(nextStep("try", base), "finish");
    assert.equal(backStep("hotkey", base), null);
    assert.equal(backStep("try", base), "hotkey");
    assert.equal(backStep("hotkey", { ...base, mac: true, axGranted: false }), "ax");
  });
  test("the first dictation's phases", () => {
    let phase = nextPhase({ kind: "waiting" }, { type: "started" }, 0);
    phase = nextPhase(phase, { type: "no-audio" }, 10);
    assert.deepEqual(phase, { kind: "recording", startedAt: 0, noAudio: true });
    phase = nextPhase(phase, { type: "processing" }, 1000);
    assert.deepEqual(nextPhase(phase, { type: "complete", text: "  " }, 1500), { kind: "waiting" });
    assert.deepEqual(nextPhase(phase, { type: "complete", text: " Hello  there " }, 2500), { kind: "done", text: "Hello  there", seconds: 1.5, words: 2 });
    assert.equal(nextPhase({ kind: "waiting" }, { type: "complete", text: "Hi" }, 0).seconds, 0.1);
    assert.deepEqual(nextPhase(phase, { type: "error", message: "" }, 0), { kind: "error", errorKind: "other", message: "Something went wrong." });
    assert.equal(nextPhase(phase, { type: "error", message: "No internet connection" }, 0).errorKind, "network");
    assert.equal(withDictation("", "Hi."), "Hi.");
    assert.equal(withDictation("Notes:", "Hi."), "Notes: Hi.");
    assert.equal(withDictation("Hi.", "Hi."), "Hi.");
  });
});
