// The detail of one finished meeting in the main window's meetings section,
// against the fake shell: naming speakers through the service or on this
// computer, sources that open the transcript, the title, asking for notes
// again and the Markdown copy.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, signedInMainAnswers, useBrowser } from "./harness.mjs";

useBrowser();

const ok = (value) => ({ ok: true, value });
const k_min = 60_000;
const k_started = Date.now() - 3 * 60 * k_min;

const chunk = (channel, seq, start_ms, extra = {}) => ({
  channel,
  seq,
  start_ms,
  wall_ms: null,
  duration_ms: 30_000,
  language: "en",
  status: "done",
  text: "",
  turns: [],
  ...extra,
});

// Speaker 1 opens, a pause follows, then Speaker 2 and Speaker 1 again; the
// user's own channel speaks last and one part could not be transcribed.
const k_chunks = [
  chunk("them", 0, 0, { duration_ms: 15_000, text: "x", turns: [[0, 1, "Welcome everyone, let's look at the budget."]] }),
  chunk("them", 1, 30_000, {
    text: "x",
    turns: [
      [0, 2, "The numbers are in. Travel is over by ten percent."],
      [15_000, 1, "Then we cut travel for the quarter."],
    ],
  }),
  chunk("me", 0, 60_000, { duration_ms: 20_000, text: "I'll send the sheet tomorrow.", language: "de" }),
  chunk("them", 2, 90_000, { status: "failed" }),
];

const k_notes = {
  summary: [{ text: "Speaker 2 reported that travel is over budget.", t_ms: 20_000, quote: "Travel is over by ten percent." }],
  decisions: [{ text: "Travel is cut for the quarter.", t_ms: 46_000 }],
  action_items: [
    { text: "Send the budget sheet", t_ms: 60_000, owner: "me", due: "2026-11-03" },
    { text: "Check the travel bookings", t_ms: 31_000, owner: "Speaker 2", due_phrase: "none" },
  ],
  open_questions: [{ text: "Who approves the new limit?", t_ms: 50_000 }],
};

const serverMeeting = (id, title, extra = {}) => ({
  id,
  title,
  source_app: "Huddle",
  started_at: k_started,
  ended_at: k_started + 42 * k_min,
  status: "ready",
  languages: ["en"],
  attendees: ["Priya Raman", "Tom Berg"],
  updated_at: 7,
  deleted_at: null,
  ...extra,
});

const k_budget = serverMeeting("m1", "Budget review");
const k_offsite = serverMeeting("m2", "Offsite planning", { status: "failed", attendees: [] });

function routes(extra = {}) {
  return {
    "GET /meetings?since=0&limit=500": ok({ meetings: [k_budget, k_offsite], has_more: false }),
    "GET /meetings/m1": ok({ ...k_budget, chunks: k_chunks, notes: { content: k_notes }, progress: null }),
    "GET /meetings/m2": ok({ ...k_offsite, chunks: k_chunks.slice(0, 2), notes: null, progress: null }),
    ...extra,
  };
}

const k_local_budget = {
  id: "m1",
  title: "Budget review",
  kind: "call",
  started_ms: k_started,
  ended_ms: k_started + 42 * k_min,
  status: "finished",
  duration_ms: 42 * k_min,
  upload: "done",
};

/**
 * Answers meetings_api by method and path (anything else is a service without
 * the feature): the fake shell looks its answer up right after recording the
 * call, so the answer is put in place as the call is recorded.
 */
const routeApi = (w, table) =>
  w.page.evaluate((initial) => {
    window.__apiRoutes = initial;
    const { posted, answers } = window.__fake;
    posted.push = function (message) {
      if (message.cmd === "meetings_api") {
        answers.meetings_api = window.__apiRoutes[`${message.args.method} ${message.args.path}`] ?? { ok: false, error: "not_found" };
      }
      return Array.prototype.push.call(this, message);
    };
  }, table);
const addRoutes = (w, table) => w.page.evaluate((more) => Object.assign(window.__apiRoutes, more), table);
const apiCalls = async (w, method, pathName) =>
  (await w.posted())
    .filter((m) => m.cmd === "meetings_api" && m.args.method === method && m.args.path === pathName)
    .map((m) => m.args.body);

async function openDetail(table, title = "Budget review") {
  const w = await openWindow({
    label: "main",
    answers: signedInMainAnswers({
      get_history: ok([]),
      sync_snippets: ok({ skipped: true, pushed: 0, pulled: 0 }),
      get_theme: ok("day"),
      meeting_setup_status: ok({ enabled: true, language: "auto", spoken_languages: [] }),
      meeting_list_local: ok([k_local_budget]),
      meeting_cache_load: ok([]),
      meeting_call_offer: ok(null),
    }),
  });
  await routeApi(w, table);
  // The recorder's clipboard: what the page copies lands here.
  await w.page.evaluate(() => {
    window.__copied = [];
    navigator.clipboard.writeText = (text) => {
      window.__copied.push(text);
      return Promise.resolve();
    };
  });
  await w.page.getByRole("tab", { name: "meetings" }).click();
  await w.page.locator(".mt-row", { hasText: title }).click();
  await w.page.getByRole("heading", { name: title }).waitFor();
  return w;
}

const people = (w) => w.page.getByRole("region", { name: "People" });
const tab = (w, name) => w.page.getByRole("tab", { name });

async function shots(w, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  for (const theme of ["day", "night"]) {
    await w.event("theme-changed", theme);
    await w.page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await w.page.screenshot({ path: path.join(artifacts, `meeting-detail-${name}-${theme}.png`) });
  }
}

describe("meeting detail", () => {
  test("with the service's voices: names from it, answering a guess, naming a speaker, a source in the transcript and the Markdown copy", async () => {
    const tom = { label: 1, name: "Tom Berg", level: "known", person: "p1" };
    const w = await openDetail(
      routes({
        "GET /meetings/m1/voices": ok({ speakers: [tom, { label: 2, name: "Priya Raman", level: "ask", person: "p2" }], unnamed: [] }),
        "POST /meetings/m1/voices/answer": ok({ result: "saved" }),
        "POST /voices/undo": ok({ undone: true }),
      }),
    );
    const card = people(w);
    await card.getByRole("button", { name: "Rename Tom Berg" }).waitFor();
    assert.match(await w.page.locator(".mt-detail-line").textContent(), / · Huddle · Me, Tom Berg, Speaker 2 · EN$/);
    const actions = w.page.locator(".mt-list.actions > li");
    const nov3 = new Date(2026, 10, 3, 12).toLocaleDateString(undefined, { day: "numeric", month: "short" });
    assert.match(await actions.nth(0).textContent(), new RegExp(`^Send the budget sheet↗ .+Meby ${nov3}$`));
    // A "none" deadline shows no due text.
    assert.match(await actions.nth(1).textContent(), /^Check the travel bookings↗ .+Speaker 2$/);
    await card.getByText("Vesk recognises participants you've named before", { exact: false }).waitFor();
    await shots(w, "notes");

    // A guess is only a question until it is answered; the answer can be taken back.
    await card.getByText("Speaker 2: Priya Raman?", { exact: true }).waitFor();
    await card.getByRole("button", { name: "Speaker 2 is Priya Raman" }).click();
    await card.getByText("Saved: this was Priya Raman.").waitFor();
    assert.deepEqual(await apiCalls(w, "POST", "/meetings/m1/voices/answer"), [{ label: 2, person: "p2", yes: true }]);
    await card.getByRole("button", { name: "Undo" }).click();
    await card.getByText("Saved: this was Priya Raman.").waitFor({ state: "detached" });
    assert.equal((await apiCalls(w, "POST", "/voices/undo")).length, 1);

    await card.getByRole("button", { name: "Rename Speaker 2" }).click();
    await card.getByText("Applies to 1 lines and 1 action items.").waitFor();
    // Tom Berg already names a speaker, so only Priya Raman is offered.
    assert.deepEqual(await card.getByRole("button", { name: /^Name Speaker 2 / }).allTextContents(), ["Priya Raman"]);
    await addRoutes(w, {
      "POST /meetings/m1/voices": ok({ result: "too_short" }),
      "GET /meetings/m1/voices": ok({
        speakers: [tom, { label: 2, name: "Priya Raman", level: "meeting", person: "p2" }],
        unnamed: [],
      }),
    });
    await card.getByRole("button", { name: "Name Speaker 2 Priya Raman" }).click();
    const note = "Priya Raman is named in this meeting. Vesk remembers people after about 30 seconds of speech.";
    await card.getByText(note).waitFor();
    assert.deepEqual(await apiCalls(w, "POST", "/meetings/m1/voices"), [{ label: 2, name: "Priya Raman" }]);
    await w.page.getByText("Priya Raman reported that travel is over budget.").waitFor();
    await card.getByRole("button", { name: "Dismiss the note about Priya Raman" }).click();
    await card.getByText(note).waitFor({ state: "detached" });

    // The source lies in the pause after the first line, so that line is shown.
    await w.page.getByRole("button", { name: /^Source at .*, show in transcript$/ }).first().click();
    assert.equal(await tab(w, "Transcript").getAttribute("aria-selected"), "true");
    const current = w.page.locator(".mt-line[aria-current='true']");
    assert.equal(await current.getAttribute("id"), "line-them-0");
    assert.match(await current.textContent(), /Welcome everyone/);
    await w.page.getByText("this part could not be transcribed", { exact: false }).waitFor();
    await shots(w, "transcript");

    await w.page.getByRole("checkbox", { name: "with transcript" }).check();
    await w.page.getByRole("button", { name: "Copy as Markdown" }).click();
    await w.page.getByRole("button", { name: "Copied" }).waitFor();
    const [copied] = await w.page.evaluate(() => window.__copied);
    assert.match(copied, /^# Budget review\n\n.+ · 42 min\n\n## Summary\n\n- Priya Raman reported that travel is over budget\. \(/);
    assert.match(copied, /\n- \[ \] Check the travel bookings — Priya Raman\n/);
    assert.match(copied, /\n## Transcript\n\n\*\*Tom Berg\*\* \(.+\): Welcome everyone, let's look at the budget\.\n/);
    assert.ok(copied.endsWith("\n\n_Notes written by Vesk from the transcript. Check before you share._\n"));
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });

  test("without the voices feature: names stay on this computer, the title is renamed, and a failed request for notes says so", async () => {
    const w = await openDetail(routes());
    const card = people(w);
    await card.getByText("Click a name to rename (kept on this computer, for this meeting only)").waitFor();
    await card.getByRole("button", { name: "Rename Speaker 2" }).click();
    // Attendees are offered only where the service can learn a voice.
    assert.equal(await card.getByRole("button", { name: /^Name Speaker 2 / }).count(), 0);
    await card.getByRole("textbox", { name: "Name for Speaker 2" }).fill("  Dana ");
    await w.page.keyboard.press("Enter");
    await card.getByRole("button", { name: "Rename Dana" }).waitFor();
    await w.page.getByText("Dana reported that travel is over budget.").waitFor();
    assert.deepEqual(await apiCalls(w, "POST", "/meetings/m1/voices"), []);
    const stored = () => w.page.evaluate(() => JSON.parse(localStorage.getItem("vesk.meetings.m.m1")));
    assert.deepEqual((await stored()).speakers, { s2: "Dana" });

    await w.page.getByRole("heading", { name: "Budget review" }).click();
    const field = w.page.getByRole("textbox", { name: "Meeting title" });
    await field.fill("Budget, final");
    await w.page.keyboard.press("Escape");
    await w.page.getByRole("heading", { name: "Budget review" }).waitFor();
    await w.page.getByRole("heading", { name: "Budget review" }).click();
    await field.fill("  Budget, final ");
    await w.page.keyboard.press("Enter");
    await w.page.getByRole("heading", { name: "Budget, final" }).waitFor();
    assert.deepEqual(await apiCalls(w, "PATCH", "/meetings/m1"), [{ title: "Budget, final" }]);
    assert.equal((await stored()).title, "Budget, final");

    await addRoutes(w, { "POST /meetings/m2/notes": { ok: false, error: "offline" } });
    await w.page.getByRole("button", { name: "← Meetings" }).click();
    await w.page.locator(".mt-row", { hasText: "Offsite planning" }).click();
    await w.page.getByText("Vesk couldn't write notes for this meeting. The transcript is in the next tab.").waitFor();
    await w.page.getByRole("button", { name: "Try again" }).click();
    await w.page.getByRole("alert").getByText("That didn't work. Check your connection and try again.").waitFor();
    assert.equal(await w.page.getByRole("button", { name: "Try again" }).isDisabled(), false);
    assert.ok((await w.logLines()).some((line) => line.message === "[meetings] request notes failed: offline"));
    await w.page.close();
  });
});
