// The meetings section of the main window and the meetings cards of the settings
// against the fake shell: the list with its tags, day labels, filters and search,
// starts and the introduction, interrupted recordings, deletion with undo, the
// progress view, and the options and participants cards.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, signedInMainAnswers, useBrowser } from "./harness.mjs";

useBrowser();

const ok = (value) => ({ ok: true, value });
const k_min = 60_000;
const k_day = 86_400_000;
const k_consent = JSON.stringify({ version: "2026-10-06", at: 1, note: "Hi", remind: true });

const local = (id, title, started, extra = {}) => ({
  id,
  title,
  kind: "call",
  started_ms: started,
  ended_ms: started + 30 * k_min,
  status: "finished",
  duration_ms: 30 * k_min,
  upload: "done",
  ...extra,
});

const item = (text) => ({ text, t_ms: 0 });

// Server details as the core keeps them for the page.
const cached = (id, title, started, extra = {}) => ({
  meeting: {
    id,
    title,
    kind: "call",
    source_app: "Zoom",
    started_at: started,
    duration_ms: 30 * k_min,
    ended_at: started + 30 * k_min,
    status: "ready",
    languages: ["en", "de"],
    upload: "done",
    notes: { summary: [item("We agreed on the plan.")], decisions: [], action_items: [], open_questions: [] },
    transcript: [],
    ...extra,
  },
  updated_at: 1,
});

/** Four listed meetings of different ages and states, two interrupted recordings and one only on the server. */
function fixture(now) {
  const line = { id: "me-1", chunk: "me-1", channel: "me", start_ms: 0, wall_ms: null, duration_ms: 3000 };
  return {
    locals: [
      local("m1", "Roadmap review", now - k_min),
      local("m2", "Design sync", now - k_day, { upload: "pending" }),
      local("m3", "Old planning", now - 12 * k_day, { upload: "local" }),
      local("m4", "Quick chat", now - 2 * k_day, { status: "interrupted", duration_ms: 90_000, ended_ms: null }),
      local("m5", "Client call", now - 2 * k_day, { status: "interrupted", duration_ms: 180_000 }),
    ],
    cache: [
      cached("m1", "Roadmap review", now - k_min, {
        notes: {
          summary: [item("The roadmap holds.")],
          decisions: [],
          action_items: [item("Send the slides"), item("Book the room")],
          open_questions: [],
        },
        transcript: [{ ...line, text: "Let us put the pelican budget on the next page." }],
      }),
      cached("m3", "Old planning", now - 12 * k_day),
      cached("m6", "Offsite", now - 40 * k_day, { status: "failed", notes: null }),
    ],
  };
}

function answers({ locals = [], cache = [], status = {}, extra = {} } = {}) {
  return signedInMainAnswers({
    get_history: ok([]),
    sync_snippets: ok({ skipped: true, pushed: 0, pulled: 0 }),
    get_theme: ok("day"),
    meeting_setup_status: ok({ enabled: true, language: "auto", spoken_languages: ["de"], ...status }),
    meeting_list_local: ok(locals),
    meeting_cache_load: ok(cache),
    meeting_call_offer: ok(null),
    // The service lacks the meetings feature unless a test routes a path.
    meetings_api: { ok: false, error: "not_found" },
    ...extra,
  });
}

const calls = async (w, cmd) => (await w.posted()).filter((m) => m.cmd === cmd).map((m) => m.args);
const waitCalls = (w, cmd, count) =>
  w.page.waitForFunction(([c, n]) => window.__fake.posted.filter((m) => m.cmd === c).length >= n, [cmd, count]);
const setAnswer = (w, cmd, answer) => w.page.evaluate(([c, a]) => (window.__fake.answers[c] = a), [cmd, answer]);

/** Answers meetings_api by method and path; anything not routed is a missing feature. */
const routeApi = (w, routes) =>
  w.page.evaluate((table) => {
    window.__routes = table;
    const transport = window.__VESK_TRANSPORT__;
    const post = transport.post.bind(transport);
    transport.post = (text) => {
      const message = JSON.parse(text);
      if (message.cmd !== "meetings_api") return post(text);
      window.__fake.posted.push(message);
      const answer = window.__routes[`${message.args.method} ${message.args.path}`] ?? { ok: false, error: "not_found" };
      window.__fake.send({ type: "answer", id: message.id, ...answer });
    };
  }, routes);

async function openMeetings(options = {}, { consent = true, before } = {}) {
  const w = await openWindow({ label: "main", answers: answers(options) });
  await w.page.evaluate((record) => {
    if (record === null) localStorage.removeItem("vesk.meetings.consent");
    else localStorage.setItem("vesk.meetings.consent", record);
  }, consent ? k_consent : null);
  if (before !== undefined) await before(w);
  await w.page.getByRole("tab", { name: "meetings" }).click();
  await w.page.getByRole("heading", { name: "Meetings", exact: true }).waitFor();
  return w;
}

// The strips slide in: a picture is taken once the finite animations are over.
const settle = (w) =>
  w.page.evaluate(() =>
    Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))),
  );

async function shots(w, name, ready = async () => {}) {
  fs.mkdirSync(artifacts, { recursive: true });
  for (const theme of ["day", "night"]) {
    await w.event("theme-changed", theme);
    await w.page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await ready();
    await settle(w);
    await w.page.screenshot({ path: path.join(artifacts, `meetings-${name}-${theme}.png`) });
  }
}

const rowNames = (w) => w.page.locator(".mt-row .mt-row-name").allTextContents();
const dayLabels = (w) => w.page.locator(".mt-rows .mt-eyebrow").allTextContents();
const filter = (w, name) => w.page.getByRole("group", { name: "Date" }).getByRole("button", { name, exact: true });
const search = (w) => w.page.getByRole("searchbox", { name: "Search meetings" });
const strip = (w, title) => w.page.locator(".mt-strip", { hasText: title });

describe("meetings screen", () => {
  test("the list: rows newest first with tags and day labels, the period filter, search hits and interrupted recordings", async () => {
    const w = await openMeetings(fixture(Date.now()));
    await w.page.locator(".mt-row").first().waitFor();
    assert.deepEqual(await rowNames(w), ["Roadmap review", "Design sync", "Old planning", "Offsite"]);
    assert.deepEqual(await w.page.locator(".mt-row .mt-tag").allTextContents(), [
      "2 actions",
      "sending",
      "this computer only",
      "no notes",
    ]);
    assert.equal(await w.page.locator(".mt-row .mt-tag.ok").textContent(), "2 actions");
    const days = await dayLabels(w);
    assert.deepEqual(days.slice(0, 2), ["Today", "Yesterday"]);
    assert.equal(days.length, 4);
    assert.match(await w.page.locator(".mt-row .mt-meta").first().textContent(), /^Zoom · \d\d:\d\d( [AP]M)? · 30 min · EN DE$/);
    await shots(w, "list");

    // [filter, rows]
    const periods = [
      ["This week", ["Roadmap review", "Design sync"]],
      ["This month", ["Roadmap review", "Design sync", "Old planning"]],
      ["All", ["Roadmap review", "Design sync", "Old planning", "Offsite"]],
    ];
    for (const [name, rows] of periods) {
      await filter(w, name).click();
      assert.equal(await filter(w, name).getAttribute("aria-pressed"), "true");
      assert.deepEqual(await rowNames(w), rows, name);
    }

    // A word only the transcript has: the line is the snippet, the word marked.
    await search(w).fill("  PELICAN ");
    await w.page.locator(".mt-hit").waitFor();
    assert.deepEqual(await rowNames(w), ["Roadmap review"]);
    assert.equal(await w.page.locator(".mt-hit").textContent(), "Let us put the pelican budget on the next page.");
    assert.equal(await w.page.locator(".mt-hit mark").textContent(), "pelican");
    // A title match shows no snippet.
    await search(w).fill("design");
    assert.deepEqual(await rowNames(w), ["Design sync"]);
    assert.equal(await w.page.locator(".mt-hit").count(), 0);
    await search(w).fill("walrus");
    await w.page.getByText("No meeting mentions “walrus”.").waitFor();
    await search(w).fill("");

    // A meeting with its notes opens in the detail; back is the list again.
    await w.page.locator(".mt-row", { hasText: "Roadmap review" }).click();
    await w.page.locator(".mt-detail").waitFor();
    await w.page.getByRole("button", { name: "← Meetings" }).click();
    await w.page.locator(".mt-row").first().waitFor();

    // Interrupted recordings stay out of the rows: under two minutes they only finish.
    assert.equal(await strip(w, "Quick chat").getByRole("button", { name: "Finish", exact: true }).count(), 1);
    assert.equal(await strip(w, "Client call").getByRole("button", { name: "Finish and make notes" }).count(), 1);
    assert.match(await strip(w, "Quick chat").textContent(), /Your meeting Quick chat stopped at \d\d:\d\d( [AP]M)?\. 1:30 are safe on this computer\./);
    await strip(w, "Quick chat").getByRole("button", { name: "Finish", exact: true }).click();
    await waitCalls(w, "meeting_stop", 1);
    assert.deepEqual(await calls(w, "meeting_stop"), [{ id: "m4" }]);
    await strip(w, "Client call").getByRole("button", { name: "Continue recording" }).click();
    await waitCalls(w, "meeting_window_show", 1);
    assert.deepEqual(await calls(w, "meeting_start"), [{ title: "Client call", resumeId: "m5", kind: "call" }]);
    await w.page.close();
  });

  test("no meetings yet: the empty list, then a first start from a call offer through the introduction", async () => {
    const w = await openMeetings({ extra: { meeting_start: { ok: false, error: "boom" } } }, { consent: false });
    await w.page.getByRole("heading", { name: "Vesk listens with you, not for anyone else." }).waitFor();
    assert.equal(await w.page.getByRole("group", { name: "Date" }).count(), 0);
    await shots(w, "empty");

    await w.event("call-offer", "Zoom");
    const offer = strip(w, "Zoom call in progress");
    await offer.getByRole("button", { name: "Take notes" }).click();
    await w.page.getByRole("list", { name: "Step 1 of 3, Hears" }).waitFor();
    await shots(w, "intro-hears");
    // The note says what is true on this desktop, not on the system the texts were first written for.
    await w.page.getByText("This desktop doesn't ask for permission: any app can hear your computer's sound.", { exact: false }).waitFor();
    await w.page.getByRole("button", { name: "Continue" }).click();
    await w.page.getByRole("list", { name: "Step 2 of 3, Consent" }).waitFor();
    const note = w.page.getByRole("textbox", { name: "Your note" });
    assert.match(await note.inputValue(), /^Hi all, I'm taking notes with Vesk/);
    await w.page.getByRole("radio", { name: "DE" }).click();
    assert.match(await note.inputValue(), /^Hallo zusammen/);
    await note.fill("  ");
    assert.equal(await w.page.getByRole("button", { name: "I understand" }).isDisabled(), true);
    await w.page.getByRole("radio", { name: "EN" }).click();
    await shots(w, "intro-consent");
    await w.page.getByRole("button", { name: "I understand" }).click();

    await w.page.getByRole("list", { name: "Step 3 of 3, Ready" }).waitFor();
    const stored = JSON.parse(await w.page.evaluate(() => localStorage.getItem("vesk.meetings.consent")));
    assert.equal(stored.version, "2026-10-06");
    assert.equal(stored.remind, true);
    assert.match(stored.note, /^Hi all/);
    const name = w.page.getByRole("textbox", { name: "Meeting name" });
    assert.match(await name.inputValue(), /^Zoom call, \d\d:\d\d/);
    await shots(w, "intro-ready");
    await name.fill("  Standup  ");
    await w.page.getByRole("button", { name: "Start" }).click();

    await waitCalls(w, "meeting_start", 1);
    assert.deepEqual(await calls(w, "meeting_start"), [{ title: "Standup", kind: "call" }]);
    await w.page.getByRole("heading", { name: "Meetings", exact: true }).waitFor();
    assert.equal(await w.page.title(), "Vesk");
    assert.equal((await calls(w, "plugin:window|set_title")).at(-1).title, "Vesk");
    // A start the core refused says so until a recording runs.
    const refused = w.page.getByRole("alert").filter({ hasText: "Vesk couldn't start the recording. Try again; dictation is not affected." });
    await refused.waitFor();
    assert.ok((await w.logLines()).some((line) => line.level === 5 && line.message === "[meetings] start failed: boom"));
    assert.deepEqual(await calls(w, "meeting_window_show"), []);
    await w.event("meeting-state", { id: "x", state: "recording" });
    await refused.waitFor({ state: "detached" });
    await w.page.close();
  });

  test("an old start request is ignored; Take notes while a meeting records here only shows its window", async () => {
    const now = Date.now();
    const live = local("live", "Live one", now - k_min, { status: "recording", ended_ms: null });
    const w = await openWindow({ label: "main", answers: answers({ locals: [live], status: { enabled: false } }) });
    await w.page.clock.install({ time: now });
    await w.page.getByRole("button", { name: "Settings" }).waitFor();
    // The request comes while the section is still off and is only seen 11 s later.
    await w.event("meeting-start-request", { title: "Late call", kind: "call" });
    await w.page.clock.fastForward(11_000);
    await setAnswer(w, "meeting_setup_status", ok({ enabled: true }));
    await w.event("meetings-enabled", true);
    await w.page.getByRole("heading", { name: "Meetings", exact: true }).waitFor();
    await w.page.waitForFunction(() =>
      window.__fake.posted.some((m) => m.cmd === "plugin:log|log" && m.args.message.startsWith("[meetings] start ignored: asked")),
    );
    const warning = (await w.logLines()).find((line) => line.message.startsWith("[meetings] start ignored: asked"));
    assert.deepEqual([warning.level, warning.message], [4, "[meetings] start ignored: asked 11 s ago"]);

    await w.page.locator(".mt-row", { hasText: "Live one" }).waitFor();
    await w.page.getByRole("button", { name: "Take notes" }).click();
    await waitCalls(w, "meeting_window_show", 1);
    assert.ok((await w.logLines()).some((line) => line.message === "[meetings] start ignored: meeting live is recording; showing it"));
    assert.deepEqual(await calls(w, "meeting_start"), []);
    await w.page.close();
  });

  test("a deletion waits 8 s for its undo; a second one carries out the first at once", async () => {
    const now = Date.now();
    const w = await openMeetings(fixture(now), { before: (page) => page.page.clock.install({ time: now }) });
    const discard = async (title) => {
      await strip(w, title).getByRole("button", { name: "Discard" }).click();
      const dialog = w.page.getByRole("alertdialog", { name: "Delete this meeting?" });
      await dialog.waitFor();
      assert.equal(await w.page.evaluate(() => document.activeElement?.textContent), "Cancel");
      return dialog;
    };

    const first = await discard("Quick chat");
    await first.getByText("Delete “Quick chat”?").waitFor();
    await w.page.keyboard.press("Escape");
    await first.waitFor({ state: "detached" });
    await (await discard("Quick chat")).getByRole("button", { name: "Delete meeting" }).click();
    const toast = w.page.getByRole("status").filter({ hasText: "Meeting deleted" });
    await toast.waitFor();
    assert.equal(await strip(w, "Quick chat").count(), 0);
    await w.page.clock.fastForward(7_000);
    await toast.getByRole("button", { name: "Undo" }).click();
    await strip(w, "Quick chat").waitFor();
    await w.page.clock.fastForward(2_000);
    assert.deepEqual(await calls(w, "meeting_delete"), []);

    await (await discard("Quick chat")).getByRole("button", { name: "Delete meeting" }).click();
    await (await discard("Client call")).getByRole("button", { name: "Delete meeting" }).click();
    await waitCalls(w, "meeting_delete", 1);
    assert.deepEqual(await calls(w, "meeting_delete"), [{ id: "m4" }]);
    await w.page.clock.fastForward(8_000);
    await waitCalls(w, "meeting_delete", 2);
    assert.deepEqual(await calls(w, "meeting_delete"), [{ id: "m4" }, { id: "m5" }]);
    await toast.waitFor({ state: "detached" });
    await w.page.close();
  });

  test("a meeting on its way to notes shows the progress view, read again every 5 s; one the service lost can stay here", async () => {
    const now = Date.now();
    const w = await openMeetings(fixture(now), { before: (page) => page.page.clock.install({ time: now }) });
    await w.page.locator(".mt-row", { hasText: "Design sync" }).click();
    const progress = w.page.getByRole("status").filter({ hasText: "Turning the call into notes." });
    await progress.waitFor();
    assert.equal(await progress.locator(".mt-meta").first().textContent(), "30 minutes · Me and Them");
    assert.deepEqual(await progress.locator(".mt-step-mark").allTextContents(), ["✓", "", "○", "○"]);
    assert.equal(await progress.locator('[aria-current="step"]').textContent(), "Sending it to Vesk's server");
    await shots(w, "progress");

    const reads = (await calls(w, "meetings_api")).filter((args) => args.path === "/meetings/m2").length;
    await w.page.clock.fastForward(5_000);
    await w.page.waitForFunction(
      (n) => window.__fake.posted.filter((m) => m.cmd === "meetings_api" && m.args.path === "/meetings/m2").length > n,
      reads,
    );
    await w.page.getByRole("button", { name: "← Meetings" }).click();
    await w.page.locator(".mt-row").first().waitFor();

    // The service no longer has a meeting that this computer still records: it can stay here.
    const { locals } = fixture(now);
    locals[2].upload = "gone";
    await setAnswer(w, "meeting_list_local", ok(locals));
    await w.page.locator(".mt-row", { hasText: "Old planning" }).click();
    const gone = w.page.getByRole("alert").filter({ hasText: "Vesk's server doesn't have this meeting" });
    await gone.getByRole("button", { name: "Keep on this computer" }).click();
    await waitCalls(w, "meeting_keep_local", 1);
    assert.deepEqual(await calls(w, "meeting_keep_local"), [{ id: "m3" }]);
    await gone.getByRole("button", { name: "Delete from this computer…" }).click();
    await w.page.getByRole("alertdialog", { name: "Delete this meeting?" }).waitFor();
    await w.page.close();
  });
});

describe("a meeting the recording could not finish writing", () => {
  test("says it stopped early; one the user ended does not", async () => {
    const now = Date.now();
    const w = await openMeetings({
      locals: [
        local("m7", "Budget call", now - k_min, { upload: "pending", stop_reason: "error" }),
        local("m8", "Standup", now - 2 * k_min, { upload: "pending", stop_reason: "user" }),
      ],
    });
    // The service has the meeting and says more of it than this computer does.
    await routeApi(w, {
      "GET /meetings?since=0&limit=500": ok({ meetings: [{ id: "m7", title: "Budget call", status: "processing" }] }),
      "GET /meetings/m7": ok({ id: "m7", title: "Budget call", status: "processing", chunks: [], notes: null }),
    });
    const early = w.page.getByRole("status").filter({ hasText: "The recording stopped early" });
    await w.page.locator(".mt-row", { hasText: "Budget call" }).click();
    await waitCalls(w, "meetings_api", 1);
    await early.waitFor();
    assert.match(await early.textContent(), /couldn't save any more of it on this computer/);
    await shots(w, "stopped-early");
    await w.page.getByRole("button", { name: "← Meetings" }).click();
    await w.page.locator(".mt-row", { hasText: "Standup" }).click();
    await w.page.getByRole("button", { name: "← Meetings" }).waitFor();
    assert.equal(await early.count(), 0);
    await w.page.close();
  });
});

describe("meetings settings cards", () => {
  test("options post meeting_set_option; participants rename and forget through the service", async () => {
    const people = [
      { id: "p1", name: "Ada", last_seen_ms: Date.UTC(2026, 11, 3), meetings: 4, learning: false },
      { id: "p2", name: "Grace", last_seen_ms: Date.UTC(2026, 11, 9), meetings: 1, learning: true },
    ];
    const status = { call_apps: ["Zoom", "Teams"], call_never: ["Teams"], echo_rule: false, notes_language: "" };
    const w = await openWindow({
      label: "main",
      answers: answers({ status, extra: { get_config: ok({ theme: "day" }), get_autostart: ok(false), error_reports: ok(true) } }),
    });
    await routeApi(w, {
      "GET /voices": ok({ people, undo: { name: "Ada" } }),
      "PATCH /voices/p1": ok(null),
      "DELETE /voices/p2": ok(null),
    });
    await w.page.getByRole("button", { name: "Settings" }).click();
    await w.page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "General", exact: true }).click();
    const card = w.page.getByRole("region", { name: "Meetings" });
    await card.waitFor();
    const toggle = (name) => card.getByRole("switch", { name, exact: true });

    assert.equal(await toggle("Leave out what my speakers play").getAttribute("aria-checked"), "false");
    await toggle("Leave out what my speakers play").click();
    assert.equal(await toggle("Leave out what my speakers play").getAttribute("aria-checked"), "true");
    const never = (app) => card.getByRole("checkbox", { name: `Never ask for ${app}` });
    assert.equal(await never("Teams").getAttribute("aria-checked"), "true");
    await never("Zoom").click();
    assert.equal(await never("Zoom").getAttribute("aria-checked"), "true");
    await toggle("Suggest taking notes when a call starts").click();
    await never("Zoom").waitFor({ state: "detached" });
    await card.getByRole("button", { name: "Notes language" }).click();
    await card.getByRole("option", { name: "German", exact: true }).click();
    await waitCalls(w, "meeting_set_notes_language", 1);
    assert.deepEqual(await calls(w, "meeting_set_notes_language"), [{ language: "de" }]);
    assert.deepEqual(await calls(w, "meeting_set_option"), [
      { key: "echo_rule", value: "true" },
      { key: "call_never", value: "Teams,Zoom" },
      { key: "call_suggest", value: "false" },
    ]);
    await toggle("Suggest taking notes when a call starts").click();

    const participants = w.page.getByRole("region", { name: "Past meeting participants" });
    await participants.getByText("Grace").waitFor();
    await participants.getByText("1 meeting · still learning", { exact: false }).waitFor();
    await participants.getByRole("button", { name: "Undo the last update (Ada)" }).waitFor();
    await w.page.setViewportSize({ width: 800, height: 1400 });
    await participants.scrollIntoViewIfNeeded();
    await shots(w, "settings-cards");

    await participants.getByRole("button", { name: "Rename" }).first().click();
    const field = participants.getByRole("textbox", { name: "New name for Ada" });
    await field.fill("  ");
    assert.equal(await participants.getByRole("button", { name: "Save" }).isDisabled(), true);
    await field.fill("Ada L.");
    await field.press("Enter");
    await participants.getByRole("button", { name: "Forget Grace" }).click();
    await participants.getByRole("button", { name: "Yes, forget Grace" }).click();
    await w.page.waitForFunction(() => window.__fake.posted.filter((m) => m.args?.path === "/voices").length >= 3);
    const edits = (await calls(w, "meetings_api")).filter((args) => args.method !== "GET");
    assert.deepEqual(edits, [
      { method: "PATCH", path: "/voices/p1", body: { name: "Ada L." } },
      { method: "DELETE", path: "/voices/p2", body: null },
    ]);
    await w.page.close();
  });
});
