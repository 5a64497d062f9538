// The main window's history screen against the fake shell: listing, paging,
// search, delete with undo, re-paste, and refreshing on the core's events.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, signedInMainAnswers, useBrowser } from "./harness.mjs";

useBrowser();

const k_day = 86_400_000;

function entry(id, text, ageMs, extra = {}) {
  return { id, text, created_at: Date.now() - ageMs, server_id: `S${id}`, source: "local", updated_at: 0, ...extra };
}

const k_rows = [
  entry(14, "Send the quarterly numbers to Maria before the board call on Thursday.", 60_000),
  entry(13, "Guten Morgen, das Meeting beginnt um zehn.", 3_600_000, { translation_pair: "en→de", raw_transcript: "Good morning, the meeting starts at ten." }),
  entry(12, "Remind me to book the train tickets for the weekend.", k_day + 60_000),
  entry(11, "The draft reads well; tighten the second paragraph and cut the last sentence.", 4 * k_day),
];

function answers(extra = {}) {
  return signedInMainAnswers({
    get_history: { ok: true, value: k_rows },
    sync_snippets: { ok: true, value: { skipped: true, pushed: 0, pulled: 0, cursor: null } },
    ...extra,
  });
}

const calls = async (w, cmd) => (await w.posted()).filter((m) => m.cmd === cmd).map((m) => m.args);
const waitCalls = (w, cmd, count) =>
  w.page.waitForFunction(([c, n]) => window.__fake.posted.filter((m) => m.cmd === c).length >= n, [cmd, count]);
const pause = (w, ms = 80) => w.page.evaluate((t) => new Promise((resolve) => setTimeout(resolve, t)), ms);
const setAnswer = (w, cmd, answer) => w.page.evaluate(([c, a]) => (window.__fake.answers[c] = a), [cmd, answer]);
const rowButtons = (w) => w.page.locator(".k-row");

describe("history screen", () => {
  test("lists the rows under day headings with the detail of the first; paste and rewrite send its text", async () => {
    const w = await openWindow({ label: "main", answers: answers() });
    const list = w.page.getByRole("list");
    await list.getByText("Send the quarterly numbers", { exact: false }).waitFor();
    assert.deepEqual(await w.page.locator(".vesk-history-day").allTextContents().then((t) => t.slice(0, 2)), ["Today", "Yesterday"]);
    assert.equal(await w.page.locator(".vesk-history-day").count(), 3);
    assert.equal(await rowButtons(w).count(), 4);
    // A screen reader hears the time, the translation and the text apart, not run together.
    const names = await rowButtons(w).evaluateAll((rows) => rows.map((row) => row.getAttribute("aria-label")));
    assert.match(names[0], /^\d\d:\d\d( [AP]M)?, Send the quarterly numbers to Maria before the board call on Thursday\.$/);
    assert.match(names[1], /^\d\d:\d\d( [AP]M)?, translated en to de, Guten Morgen, das Meeting beginnt um zehn\.$/);
    await w.page.getByRole("button", { name: names[0], exact: true }).waitFor();
    assert.equal(await w.page.locator(".vesk-footer").textContent(), "Hold Right Ctrl to dictateClear history…");
    assert.deepEqual(await calls(w, "get_history"), [{ limit: 100 }]);

    const detail = w.page.locator(".vesk-history-detail");
    await detail.getByText("“Send the quarterly numbers to Maria before the board call on Thursday.”").waitFor();
    await detail.getByRole("button", { name: "Paste" }).click();
    await detail.getByRole("button", { name: "Rewrite" }).click();
    await waitCalls(w, "paste_text", 1);
    await waitCalls(w, "open_rewrite_prompt", 1);
    await pause(w);
    assert.deepEqual(await calls(w, "paste_text"), [{ text: k_rows[0].text }]);
    assert.deepEqual(await calls(w, "open_rewrite_prompt"), [{ text: k_rows[0].text }]);

    // Keyboard: down to the translated row, whose original is labelled with its language.
    await rowButtons(w).first().focus();
    await w.page.keyboard.press("ArrowDown");
    await detail.getByText("Original (English)").waitFor();
    await detail.getByText("Good morning, the meeting starts at ten.").waitFor();
    // The focus follows the selection once the list has drawn it.
    await w.page.waitForFunction(() => document.activeElement?.textContent.includes("Guten Morgen"));
    await w.page.keyboard.press("ArrowUp");
    await w.page.keyboard.press("ArrowUp");
    await w.page.waitForFunction(() => document.activeElement?.textContent.includes("quarterly"));
    assert.deepEqual(
      await rowButtons(w).evaluateAll((rows) => rows.map((r) => r.tabIndex)),
      [0, -1, -1, -1],
    );

    assert.deepEqual(await w.violations(), []);
    fs.mkdirSync(artifacts, { recursive: true });
    await w.page.screenshot({ path: path.join(artifacts, "main-window-history.png") });
    await w.page.close();
  });

  test("Show older adds a page; a search asks the core for its page and filters what is shown meanwhile", async () => {
    const page = Array.from({ length: 100 }, (_, i) => entry(1000 - i, `note number ${i}`, i * 60_000));
    const w = await openWindow({ label: "main", answers: answers({ get_history: { ok: true, value: page } }) });
    const older = w.page.getByRole("button", { name: "Show older" });
    await older.waitFor();
    await older.click();
    await w.page.waitForFunction(() => window.__fake.posted.filter((m) => m.cmd === "get_history").length === 2);
    assert.deepEqual(await calls(w, "get_history"), [{ limit: 100 }, { limit: 200 }]);

    const search = w.page.getByRole("searchbox", { name: "Search transcripts" });
    await search.fill("number 42");
    await w.page.waitForFunction(() => window.__fake.posted.filter((m) => m.cmd === "get_history").length === 3);
    assert.deepEqual((await calls(w, "get_history")).at(-1), { limit: 200, query: "number 42" });
    await w.page.waitForFunction(() => document.querySelectorAll(".k-row").length === 1);
    assert.equal(await older.count(), 0);
    assert.match(await w.page.locator(".vesk-history-detail").textContent(), /note number 42/);

    await search.fill("zebra");
    await w.page.getByText('// no matches for "zebra"').waitFor();
    await w.page.close();
  });

  test("delete and clear all go through the toast, and undo restores the rows", async () => {
    const w = await openWindow({
      label: "main",
      answers: answers({ history_count: { ok: true, value: 4 }, clear_history: { ok: true, value: 4 } }),
    });
    const detail = w.page.locator(".vesk-history-detail");
    await detail.getByText("“Send the quarterly numbers", { exact: false }).waitFor();
    await detail.getByRole("button", { name: "Delete" }).click();
    const toast = w.page.locator(".vesk-toast");
    await toast.getByText("Deleted", { exact: true }).waitFor();
    assert.equal(await rowButtons(w).count(), 3);
    assert.deepEqual(await calls(w, "delete_history_entry"), [{ id: 14 }]);
    // The next row is selected.
    await detail.getByText("Guten Morgen", { exact: false }).waitFor();

    await toast.getByRole("button", { name: "Undo" }).click();
    await w.page.waitForFunction(() => document.querySelectorAll(".k-row").length === 4);
    const order = (await w.posted()).map((m) => m.cmd).filter((c) => c === "undo_history_delete" || c === "get_history");
    assert.deepEqual(order.slice(-2), ["undo_history_delete", "get_history"]);
    const clear = w.page.getByRole("button", { name: "Clear history…" });
    // Held back for a second after the toast ends.
    assert.equal(await clear.isDisabled(), true);
    await w.page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Clear history…" && !b.disabled));

    await clear.click();
    const dialog = w.page.getByRole("alertdialog", { name: "Delete all dictations?" });
    await dialog.getByText("Delete all 4 dictations?").waitFor();
    // The dialog takes the focus once it is on screen.
    await w.page.waitForFunction(() => document.activeElement?.textContent === "Cancel");
    await w.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await calls(w, "clear_history"), []);

    await clear.click();
    await dialog.getByRole("button", { name: "Delete all" }).click();
    await toast.getByText("Deleted 4 dictations").waitFor();
    await w.page.getByText("Your dictations will show up here.").waitFor();
    assert.equal(await w.page.locator(".vesk-empty-hint").textContent(), "Hold Right Ctrl in any app to start.");
    await w.page.close();
  });

  test("the history follows the core's events without a reload", async () => {
    const w = await openWindow({ label: "main", answers: answers({ get_history: { ok: true, value: [] } }) });
    await w.page.getByText("Your dictations will show up here.").waitFor();

    await setAnswer(w, "get_history", { ok: true, value: [k_rows[0]] });
    await w.event("history-changed", null);
    await w.page.locator(".vesk-history-detail").getByText("quarterly numbers", { exact: false }).waitFor();

    // An empty transcript fetches nothing; a real one fetches and shows the new row.
    const before = (await calls(w, "get_history")).length;
    await w.event("recording-started", null);
    await w.page.getByRole("status").getByText("Recording").waitFor();
    await w.event("transcription-complete", "   ");
    await w.page.getByText("Ready", { exact: true }).waitFor();
    await pause(w);
    assert.equal((await calls(w, "get_history")).length, before);

    await setAnswer(w, "get_history", { ok: true, value: [entry(15, "A brand new dictation.", 1000), k_rows[0]] });
    await w.event("transcription-complete", "A brand new dictation.");
    await w.page.locator(".k-row").getByText("A brand new dictation.").waitFor();
    assert.equal((await calls(w, "get_history")).length, before + 1);
    await w.page.close();
  });

  test("the footer's warning and quota error, the plans page, and the recordings notice", async () => {
    const notice = "While Vesk is in testing, your recordings are sent to us to improve accuracy.";
    const w = await openWindow({ label: "main", answers: answers({ recordings_notice: { ok: true, value: notice } }) });
    const note = w.page.getByRole("note");
    await note.getByText(notice).waitFor();
    await note.getByRole("button", { name: "Got it" }).click();
    await note.waitFor({ state: "detached" });
    assert.deepEqual(await calls(w, "ack_recordings_notice"), [{}]);

    const footer = w.page.locator(".vesk-footer");
    await w.event("recording-auto-stopped", null);
    await footer.getByText("Recording auto-stopped (10 min limit)").waitFor();
    // The warning gives way while an error shows.
    await w.event("recording-error", "You've used your free words for this month");
    await footer.getByText("Recording auto-stopped (10 min limit)").waitFor({ state: "detached" });
    await footer.getByText("You've used your free words for this month").waitFor();
    await w.page.getByRole("button", { name: "See plans" }).click();
    await waitCalls(w, "open_url", 1);
    const [opened] = await calls(w, "open_url");
    assert.match(opened.url, /^https:\/\//);
    await w.page.close();
  });
});
