// The account and team tabs of the settings screen against the fake shell: the
// commands of every action with their arguments, sign-out that asks first about
// unsent work, deletion with a pending answer, and day and night screenshots.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, signedInMainAnswers, useBrowser } from "./harness.mjs";

useBrowser();

const ok = (value) => ({ ok: true, value });
const k_account = {
  user: {
    tier: "free",
    words_this_month: 1000,
    words_limit: 1000,
    email: "ada@example.com",
    first_name: "Ada",
    last_name: "Lovelace",
    image_url: "",
    created_at: "2024-03-05T10:00:00Z",
    roles: ["developer"],
    profile: { writing_style: "formal", language: "", bio: "", custom_instructions: "" },
  },
};
const k_team = {
  personal: false,
  domain: "example.com",
  members: [
    { user_id: "1", name: "Ada Lovelace", email: "ada@example.com", image_url: "", is_you: true, tier: "pro", words_this_month: 12400 },
    { user_id: "2", name: "", email: "charles@example.com", image_url: "", is_you: false, tier: "free", words_this_month: 3 },
  ],
};

const calls = async (w, cmd) => (await w.posted()).filter((m) => m.cmd === cmd).map((m) => m.args);
const waitCalls = (w, cmd, count) =>
  w.page.waitForFunction(([c, n]) => window.__fake.posted.filter((m) => m.cmd === c).length >= n, [cmd, count]);

async function openAccount(extra = {}, options = {}) {
  const w = await openWindow({
    label: "main",
    answers: signedInMainAnswers({
      get_history: ok([]),
      get_config: ok({ hotkey: "RightControl", theme: "auto" }),
      get_account_info: ok(k_account),
      get_team_members: ok(k_team),
      ...extra,
    }),
    ...options,
  });
  await w.page.getByRole("button", { name: "Settings" }).click();
  await w.page.getByRole("region", { name: "Account" }).waitFor();
  return w;
}

describe("account tab", () => {
  test("plan, roles, writing profile and the hotkey test call their commands", async () => {
    const w = await openAccount({ test_hotkey_tap: ok(true) });
    await w.page.getByText("Free — 1,000 / 1,000 words this month").waitFor();
    await w.page.getByText("Ada Lovelace", { exact: true }).waitFor();
    assert.equal(await w.page.getByRole("progressbar", { name: "Words this month" }).getAttribute("aria-valuenow"), "100");
    await w.page.getByRole("button", { name: "See plans" }).click();
    await waitCalls(w, "open_url", 1);
    assert.deepEqual(await calls(w, "open_url"), [{ url: "https://vesk.app/pricing" }]);

    await w.page.getByRole("button", { name: "sales" }).click();
    await waitCalls(w, "get_glossary", 1);
    assert.deepEqual(await calls(w, "set_user_roles"), [{ roles: ["developer", "sales"] }]);

    await w.page.getByRole("button", { name: "Language", exact: true }).click();
    await w.page.getByRole("option", { name: "German" }).click();
    await waitCalls(w, "set_user_profile", 1);
    await w.page.getByRole("textbox", { name: "About you" }).pressSequentially("I write code");
    await waitCalls(w, "set_user_profile", 2);
    assert.deepEqual(await calls(w, "set_user_profile"), [
      { writingStyle: "formal", language: "German", bio: "", customInstructions: "" },
      // Typing sends once, after the last key.
      { writingStyle: "formal", language: "German", bio: "I write code", customInstructions: "" },
    ]);

    await w.page.getByRole("button", { name: "Test hotkey" }).click();
    await w.page.getByText("Hotkey works!").waitFor();
    await w.page.close();
  });

  test("sign-out with unsent work asks first and names it", async () => {
    const w = await openAccount({ sign_out_check: ok({ dictations: 2, unsent: 0, meetings: 1, recording: false }) }, { hold: ["sign_out"] });
    await w.page.getByRole("button", { name: "Sign out" }).click();
    const dialog = w.page.getByRole("alertdialog", { name: "Sign out of Vesk?" });
    await dialog.getByText("Not in your account yet: 2 dictations, 1 meeting. Vesk tries to send them first; what doesn't get through is lost.").waitFor();
    assert.deepEqual(await calls(w, "sign_out"), []);
    await dialog.getByRole("button", { name: "Sign out anyway" }).click();
    await waitCalls(w, "sign_out", 1);
    await w.release("sign_out", { ok: false, error: "Signing out failed." });
    await dialog.getByRole("alert").getByText("Signing out failed.").waitFor();
    await dialog.getByRole("button", { name: "Sign out anyway" }).click();
    await waitCalls(w, "sign_out", 2);
    await w.release("sign_out", ok(null));
    await w.event("auth-changed", { signed_in: false, email: null, name: null, plan: null, words_left: null });
    await w.page.getByRole("heading", { name: "You're signed out." }).waitFor();
    assert.deepEqual(await calls(w, "sign_out"), [{ force: true }, { force: true }]);
    await w.page.close();
  });

  test("a recording meeting stops the sign-out", async () => {
    const w = await openAccount({ sign_out_check: ok({ dictations: 0, unsent: 0, meetings: 1, recording: true }) });
    await w.page.getByRole("button", { name: "Sign out" }).click();
    await w.page.getByText("A meeting is recording. End the meeting first, then sign out.").waitFor();
    await w.page.getByRole("button", { name: "OK" }).click();
    assert.deepEqual(await calls(w, "sign_out"), []);
    await w.page.close();
  });

  test("deletion takes DELETE in capitals and, answered pending, shows onboarding for a pending removal", async () => {
    const w = await openAccount({}, { hold: ["delete_account"] });
    await w.page.getByRole("button", { name: "Delete account" }).click();
    const box = w.page.getByRole("group", { name: "Delete account" });
    const confirm = box.getByRole("button", { name: "Delete account" });
    await box.getByRole("textbox", { name: "Type DELETE to confirm" }).fill("delete");
    assert.ok(await confirm.isDisabled());
    await box.getByRole("textbox", { name: "Type DELETE to confirm" }).fill("DELETE");
    await confirm.click();
    await box.getByRole("button", { name: "Deleting…" }).waitFor();
    await w.release("delete_account", { ok: false, error: "Too many attempts. Please try again in an hour." });
    await box.getByText("Too many attempts. Please try again in an hour.").waitFor();
    await confirm.click();
    await w.release("delete_account", ok("pending"));
    await w.event("auth-changed", { signed_in: false, email: null, name: null, plan: null, words_left: null });
    await w.page.getByText("Your sign-in is removed within the hour.", { exact: false }).waitFor();
    await w.page.close();
  });

  test("account and team tabs by day and by night", async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    for (const theme of ["day", "night"]) {
      const w = await openAccount({ get_theme: ok(theme) });
      await w.page.setViewportSize({ width: 800, height: 1100 });
      await w.page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await w.page.getByText("Member since", { exact: false }).waitFor();
      await w.page.screenshot({ path: path.join(artifacts, `account-${theme}.png`) });
      await w.page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Team" }).click();
      await w.page.getByText("Everyone from @example.com using Vesk").waitFor();
      await w.page.getByText("charles@example.com", { exact: true }).waitFor();
      await w.page.getByText("3 words this month").waitFor();
      await w.page.screenshot({ path: path.join(artifacts, `team-${theme}.png`) });
      await w.page.close();
    }
  });

  test("a typed profile text goes out at once when the user leaves the tab within the typing pause", async () => {
    const w = await openAccount({}, { clock: Date.UTC(2026, 11, 16, 9, 0, 0) });
    try {
      await w.page.getByText("Member since", { exact: false }).waitFor();
      // Time moves only by hand, so the tab surely closes within the pause.
      await w.page.clock.pauseAt((await w.page.evaluate(() => Date.now())) + 500);
      await w.page.getByRole("textbox", { name: "About you" }).pressSequentially("I write code");
      await w.page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Dictionary" }).click();
      await w.page.getByRole("region", { name: "Account" }).waitFor({ state: "detached" });
      // Far less than the pause: only the leaving can have sent it.
      await w.page.clock.runFor(50);
      await waitCalls(w, "set_user_profile", 1);
      assert.equal((await calls(w, "set_user_profile"))[0].bio, "I write code");
    } finally {
      await w.page.clock.resume();
      await w.page.close();
    }
  });

  test("a reload on focus keeps a typed profile text until its send, and while the send is under way", async () => {
    const w = await openAccount({}, { clock: Date.UTC(2026, 11, 16, 9, 0, 0), hold: ["set_user_profile"] });
    // The clock belongs to the whole browser: it runs again afterwards for the pages still to come.
    try {
      await typeThroughReloads(w);
    } finally {
      await w.page.clock.resume();
      await w.page.close();
    }
  });
});

async function typeThroughReloads(w) {
  const bio = w.page.getByRole("textbox", { name: "About you" });
  const rules = w.page.getByRole("textbox", { name: "Custom rules" });
  await w.page.getByText("Member since", { exact: false }).waitFor();
  // From here on time moves only by hand, so the reload surely comes within the typing pause.
  await w.page.clock.pauseAt((await w.page.evaluate(() => Date.now())) + 500);
  await bio.pressSequentially("I write code");
  // Meanwhile the custom rules were changed elsewhere; the reload still has the old text about the user.
  const profile = { ...k_account.user.profile, custom_instructions: "British English" };
  const elsewhere = { ...k_account, user: { ...k_account.user, profile } };
  await w.page.evaluate((answer) => (window.__fake.answers.get_account_info = { ok: true, value: answer }), elsewhere);
  const reload = async (count) => {
    await w.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitCalls(w, "get_account_info", count);
    await w.page.clock.runFor(50);
  };
  await reload(2);
  assert.equal(await bio.inputValue(), "I write code");
  assert.equal(await rules.inputValue(), "British English");
  assert.deepEqual(await calls(w, "set_user_profile"), []);

  await w.page.clock.runFor(500);
  await waitCalls(w, "set_user_profile", 1);
  assert.deepEqual(await calls(w, "set_user_profile"), [
    { writingStyle: "formal", language: "", bio: "I write code", customInstructions: "British English" },
  ]);
  await reload(3);
  assert.equal(await bio.inputValue(), "I write code");
  await w.release("set_user_profile", ok(null));
  await w.page.clock.runFor(50);
  // Stored: the account's value counts again.
  await reload(4);
  assert.equal(await bio.inputValue(), "");
}

