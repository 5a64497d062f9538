import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { coreOver } from "../../src/core/channel.ts";
import { HistoryModel } from "../../src/history/model.ts";
import {
  dayLabel,
  filterRows,
  historyLimit,
  originalLabel,
  reconcileSelection,
  rowAccessibleName,
  stepSelection,
  toRow,
  withDayHeadings,
} from "../../src/history/rows.ts";
import { ManualScheduler } from "../../src/main/scheduler.ts";


function entry(id, text, extra = {}) {
  return { id, text, created_at: 1_700_000_000_000 - id * 1000, server_id: `S${id}`, source: "local", updated_at: 0, ...extra };
}

/** A core that answers from `handlers` (value, function of args, or a thrown error) and records every call. */
function fakeCore(handlers = {}) {
  const calls = [];
  const held = [];
  return {
    calls,
    held,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (handler === "hold") return new Promise((resolve, reject) => held.push({ cmd, args, resolve, reject }));
      if (handler instanceof Error) return Promise.reject(handler.message);
      return Promise.resolve(typeof handler === "function" ? handler(args) : (handler ?? null));
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

function model(handlers) {
  const core = fakeCore(handlers);
  const scheduler = new ManualScheduler(1_700_000_000_000);
  const logs = [];
  const history = new HistoryModel({ core: coreOver(core), scheduler, logError: (m) => logs.push(m) });
  return { core, scheduler, logs, history };
}

describe("history rows", () => {
  test("a core entry becomes a row; absent pair and original become null", () => {
    assert.deepEqual(toRow(entry(1, "hi")), { id: 1, text: "hi", timestamp: 1_699_999_999_000, translationPair: null, original: null });
    const translated = toRow(entry(2, "Hallo", { translation_pair: "en→de", raw_transcript: "Hello" }));
    assert.equal(translated.translationPair, "en→de");
    assert.equal(translated.original, "Hello");
  });

  test("the limit is pages of 100, with a query typed or not", () => {
    for (const [query, page, limit] of [
      ["", 1, 100],
      ["", 3, 300],
      ["   ", 2, 200],
      ["x", 1, 100],
      [" x ", 5, 500],
    ]) {
      assert.equal(historyLimit(query, page), limit, JSON.stringify([query, page]));
    }
  });

  test("search is trimmed, case-blind, and also matches the translation pair", () => {
    const rows = [
      toRow(entry(1, "Call Maria tomorrow")),
      toRow(entry(2, "Guten Morgen", { translation_pair: "EN→DE" })),
      toRow(entry(3, "buy milk")),
    ];
    const ids = (query) => filterRows(rows, query).map((r) => r.id);
    assert.deepEqual(ids(""), [1, 2, 3]);
    assert.deepEqual(ids("  MARIA "), [1]);
    assert.deepEqual(ids("en→de"), [2]);
    assert.deepEqual(ids("o"), [1, 2]);
    assert.deepEqual(ids("nothing"), []);
  });

  test("selection keeps a listed id and otherwise falls to the first row", () => {
    const rows = [toRow(entry(5, "a")), toRow(entry(6, "b"))];
    assert.equal(reconcileSelection(rows, 6), 6);
    assert.equal(reconcileSelection(rows, 9), 5);
    assert.equal(reconcileSelection(rows, null), 5);
    assert.equal(reconcileSelection([], 5), null);
  });

  test("arrow keys stop at the ends", () => {
    assert.equal(stepSelection(0, -1, 3), 0);
    assert.equal(stepSelection(0, 1, 3), 1);
    assert.equal(stepSelection(2, 1, 3), 2);
    assert.equal(stepSelection(-1, 1, 3), 0);
  });

  test("day headings: today, yesterday across a month end, then the locale's date; one per day", () => {
    const now = new Date(2026, 2, 1, 9, 30).getTime(); // 1 March, local time
    const format = (ms) => `date:${new Date(ms).getDate()}`;
    assert.equal(dayLabel(new Date(2026, 2, 1, 0, 1).getTime(), now, format), "Today");
    assert.equal(dayLabel(new Date(2026, 1, 28, 23, 59).getTime(), now, format), "Yesterday");
    assert.equal(dayLabel(new Date(2026, 1, 27, 12, 0).getTime(), now, format), "date:27");
    const rows = [
      new Date(2026, 2, 1, 9, 0),
      new Date(2026, 2, 1, 8, 0),
      new Date(2026, 1, 28, 22, 0),
      new Date(2026, 1, 20, 10, 0),
      new Date(2026, 1, 20, 9, 0),
    ].map((d, i) => ({ ...toRow(entry(i + 1, "t")), timestamp: d.getTime() }));
    assert.deepEqual(
      withDayHeadings(rows, now, format).map((item) => item.heading),
      ["Today", null, "Yesterday", "date:20", null],
    );
  });

  test("the original's label names the source language when English has a name for it", () => {
    for (const [pair, label] of [
      ["de→en", "Original (German)"],
      [" DE → en", "Original (German)"],
      ["hi→en", "Original (Hindi)"],
      ["qq→en", "Original"],
      ["→en", "Original"],
      ["not a code→en", "Original"],
    ]) {
      assert.equal(originalLabel(pair), label, pair);
    }
  });
});

describe("history model: loading and paging", () => {
  test("the shown rows and the selected row follow every change and are not worked out again between changes", async () => {
    let answer = [entry(1, "alpha"), entry(2, "beta"), entry(3, "alphabet")];
    const { history } = model({
      get_history: () => answer,
      delete_history_entry: ({ id }) => ((answer = answer.filter((e) => e.id !== id)), null),
    });
    await history.load();
    const ids = () => history.visibleRows.map((r) => r.id);
    assert.equal(history.visibleRows, history.visibleRows);
    assert.equal(history.selected, history.selected);
    assert.equal(history.selected.id, 1);

    const steps = [
      ["a query", () => history.setQuery("alpha"), [1, 3], 1],
      ["a selection", () => history.select(3), [1, 3], 3],
      ["a delete", () => history.deleteEntry(3), [1], 1],
      ["the query cleared", () => history.setQuery(""), [1, 2], 1],
      ["new rows", () => ((answer = [entry(4, "gamma"), entry(1, "alpha")]), history.load()), [4, 1], 1],
      ["the rows cleared", () => history.clearRows(), [], null],
    ];
    for (const [what, change, shown, selected] of steps) {
      await change();
      await settle();
      assert.deepEqual(ids(), shown, what);
      assert.equal(history.selected?.id ?? null, selected, what);
      assert.equal(history.visibleRows, history.visibleRows, what);
    }
  });

  test("loads with the current limit, the core searches one page at a time, and Show older adds a page", async () => {
    const all = Array.from({ length: 250 }, (_, i) => entry(i + 1, `row ${i + 1}`));
    // The core's search: the rows holding the query, at most the limit.
    const { core, history } = model({
      get_history: (args) => all.filter((e) => args.query === undefined || e.text.includes(args.query)).slice(0, args.limit),
    });
    await history.load();
    assert.deepEqual(core.named("get_history").map((c) => c.args), [{ limit: 100 }]);
    assert.equal(history.showsOlder, true);
    assert.equal(history.selectedRowId, 1);

    // The loaded rows are filtered at once, and the core is asked with the trimmed query.
    history.setQuery(" row 7 ");
    assert.deepEqual(history.visibleRows.map((r) => r.id), [7, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79]);
    await settle();
    assert.deepEqual(core.named("get_history").at(-1).args, { limit: 100, query: "row 7" });
    assert.equal(history.showsOlder, false);
    assert.deepEqual(history.visibleRows.map((r) => r.id), [7, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79]);
    assert.equal(history.selectedRowId, 7);

    // A search that fills its page offers the next one.
    history.setQuery("row 1");
    await settle();
    assert.deepEqual(core.named("get_history").at(-1).args, { limit: 100, query: "row 1" });
    assert.equal(history.visibleRows.length, 100);
    assert.equal(history.showsOlder, true);
    history.showOlder();
    await settle();
    assert.deepEqual(core.named("get_history").at(-1).args, { limit: 200, query: "row 1" });
    assert.equal(history.visibleRows.length, 111);

    // Without the query the rows are fetched again: the search's were only the matches.
    history.setQuery("");
    await settle();
    assert.deepEqual(core.named("get_history").at(-1).args, { limit: 200 });
    assert.equal(history.visibleRows.length, 200);
    const calls = core.named("get_history").length;
    // Blank space is no query.
    history.setQuery("   ");
    await settle();
    assert.equal(core.named("get_history").length, calls);
  });

  test("a short page offers no older rows", async () => {
    const { history } = model({ get_history: [entry(1, "a"), entry(2, "b")] });
    await history.load();
    assert.equal(history.showsOlder, false);
  });

  test("a failed fetch keeps the old rows and logs which fetch failed", async () => {
    let fail = false;
    const { logs, history } = model({
      get_history: () => {
        if (fail) throw new Error("locked");
        return [entry(1, "kept")];
      },
    });
    await history.load();
    fail = true;
    await history.load();
    await history.load("refresh");
    assert.deepEqual(history.rows.map((r) => r.text), ["kept"]);
    assert.equal(logs.length, 2);
    assert.match(logs[0], /^\[ui\] get_history failed: .*locked/);
    assert.match(logs[1], /^\[ui\] get_history refresh failed: .*locked/);
  });

  test("an answer that is no list is a failure, not a crash", async () => {
    const { logs, history } = model({ get_history: null });
    await history.load();
    assert.deepEqual(history.rows, []);
    assert.match(logs[0], /^\[ui\] get_history failed: /);
  });

  test("an older fetch answering last does not bring back its stale rows", async () => {
    const { core, history } = model({ get_history: "hold" });
    const first = history.load();
    const second = history.load();
    core.held[1].resolve([entry(2, "new")]);
    await second;
    core.held[0].resolve([entry(1, "old"), entry(2, "new")]);
    await first;
    assert.deepEqual(history.rows.map((r) => r.text), ["new"]);
  });
});

describe("history model: delete, clear and undo", () => {
  const three = () => [entry(1, "one"), entry(2, "two"), entry(3, "three")];

  test("delete removes the row, moves the selection on and shows the toast for 10 s, then a 1 s cool-down", async () => {
    const { core, scheduler, history } = model({ get_history: three });
    await history.load();
    await history.deleteEntry(1);
    assert.deepEqual(core.named("delete_history_entry").map((c) => c.args), [{ id: 1 }]);
    assert.deepEqual(history.rows.map((r) => r.id), [2, 3]);
    assert.equal(history.selectedRowId, 2);
    assert.equal(history.toast, "Deleted");

    scheduler.advance(9_999);
    assert.equal(history.toast, "Deleted");
    // A new toast restarts the time.
    await history.deleteEntry(2);
    scheduler.advance(9_999);
    assert.equal(history.toast, "Deleted");
    scheduler.advance(1);
    assert.equal(history.toast, null);
    assert.equal(history.clearCoolingDown, true);
    scheduler.advance(999);
    assert.equal(history.clearCoolingDown, true);
    scheduler.advance(1);
    assert.equal(history.clearCoolingDown, false);
  });

  test("a failed delete changes nothing and logs", async () => {
    const { logs, history } = model({ get_history: three, delete_history_entry: new Error("busy") });
    await history.load();
    await history.deleteEntry(1);
    assert.equal(history.rows.length, 3);
    assert.equal(history.toast, null);
    assert.deepEqual(logs, ["[ui] delete_history_entry failed: busy"]);
  });

  test("undo ends the toast, asks the core and fetches again even when undo fails", async () => {
    for (const undoAnswer of [null, new Error("gone")]) {
      const { core, scheduler, logs, history } = model({ get_history: three, undo_history_delete: undoAnswer });
      await history.load();
      await history.deleteEntry(3);
      await history.undo();
      assert.equal(history.toast, null);
      assert.equal(history.clearCoolingDown, true);
      const order = core.calls.map((c) => c.cmd).filter((cmd) => cmd !== "delete_history_entry");
      assert.deepEqual(order, ["get_history", "undo_history_delete", "get_history"]);
      assert.equal(history.rows.length, 3);
      assert.deepEqual(logs, undoAnswer === null ? [] : ["[ui] undo_history_delete failed: gone"]);
      scheduler.advance(1_000);
      assert.equal(history.clearCoolingDown, false);
    }
  });

  test("clear asks for the count, and the toast words the number of deleted rows", async () => {
    for (const [count, toast] of [
      [1, "Deleted 1 dictation"],
      [7, "Deleted 7 dictations"],
    ]) {
      const { core, history } = model({ get_history: three, history_count: count, clear_history: count });
      await history.load();
      assert.equal(history.offersClear, true);
      await history.askClear();
      assert.equal(history.clearConfirmation, count);
      await history.confirmClear();
      assert.equal(history.clearConfirmation, null);
      assert.equal(core.named("clear_history").length, 1);
      assert.deepEqual(history.rows, []);
      assert.equal(history.toast, toast);
    }
  });

  test("a failed count shows the loaded rows; cancel closes; a failed clear keeps the rows", async () => {
    const { logs, history } = model({ get_history: three, history_count: new Error("x"), clear_history: new Error("locked") });
    await history.load();
    await history.askClear();
    assert.equal(history.clearConfirmation, 3);
    history.cancelClear();
    assert.equal(history.clearConfirmation, null);
    await history.askClear();
    await history.confirmClear();
    assert.equal(history.rows.length, 3);
    assert.equal(history.toast, null);
    assert.deepEqual(logs, ["[ui] clear_history failed: locked"]);
  });

  test("one loaded row offers no clear-all", async () => {
    const { history } = model({ get_history: [entry(1, "only")] });
    await history.load();
    assert.equal(history.offersClear, false);
  });
});

describe("history model: sync loop", () => {
  test("syncs now and every 60 s; only a sync that moved rows fetches again", async () => {
    const answers = [{ skipped: true, pushed: 4, pulled: 4 }, { skipped: false, pushed: 0, pulled: 0 }, { skipped: false, pushed: 0, pulled: 2 }];
    const { core, scheduler, history } = model({ sync_snippets: () => answers.shift(), get_history: [] });
    history.startSync();
    await settle();
    scheduler.advance(59_999);
    await settle();
    assert.equal(core.named("sync_snippets").length, 1);
    scheduler.advance(1);
    await settle();
    assert.equal(core.named("get_history").length, 0);
    scheduler.advance(60_000);
    await settle();
    assert.equal(core.named("sync_snippets").length, 3);
    assert.deepEqual(core.named("get_history").map((c) => c.args), [{ limit: 100 }]);
  });

  test("a failed sync logs; after dispose the loop stops and a late answer is dropped", async () => {
    const { core, scheduler, logs, history } = model({ sync_snippets: "hold" });
    history.startSync();
    core.held[0].reject("offline");
    await settle();
    assert.deepEqual(logs, ["[ui] sync_snippets failed: offline"]);
    scheduler.advance(60_000);
    history.dispose();
    core.held[1].resolve({ skipped: false, pushed: 1, pulled: 0 });
    await settle();
    assert.equal(core.named("get_history").length, 0);
    assert.equal(scheduler.pending(), 0);
  });

  test("a sync still running when the next period comes is not joined by a second", async () => {
    const { core, scheduler, history } = model({ sync_snippets: "hold" });
    history.startSync();
    await settle();
    scheduler.advance(60_000);
    await settle();
    assert.equal(core.named("sync_snippets").length, 1);
    core.held[0].resolve({ skipped: false, pushed: 0, pulled: 0 });
    await settle();
    scheduler.advance(60_000);
    await settle();
    assert.equal(core.named("sync_snippets").length, 2);
    history.dispose();
  });

  test("a failing sync logs each kind of failure once, and again after a sync went through", async () => {
    const answers = [
      "pull transport: error sending request for url (http://x/transcripts?since=0&limit=200)",
      "pull transport: error sending request for url (http://x/transcripts?since=0&limit=200)",
      "server busy, next sync in 12 s",
      "server busy, next sync in 3 s",
      { skipped: false, pushed: 0, pulled: 0 },
      "server busy, next sync in 7 s",
    ];
    const { scheduler, logs, history } = model({
      sync_snippets: () => {
        const next = answers.shift();
        return typeof next === "string" ? Promise.reject(next) : next;
      },
    });
    history.startSync();
    for (let i = 0; i < 5; i++) {
      await settle();
      scheduler.advance(60_000);
    }
    await settle();
    assert.deepEqual(logs, [
      "[ui] sync_snippets failed: pull transport: error sending request for url (http://x/transcripts?since=0&limit=200)",
      "[ui] sync_snippets failed: server busy, next sync in 12 s",
      "[ui] sync_snippets failed: server busy, next sync in 7 s",
    ]);
    history.dispose();
  });
});

describe("a row's accessible name", () => {
  test("time, translation and text are separate phrases", () => {
    for (const [extra, name] of [
      [{}, "05:59 PM, the target got this"],
      [{ translation_pair: "en→de" }, "05:59 PM, translated en to de, the target got this"],
    ]) {
      assert.equal(rowAccessibleName(toRow(entry(1, "the target got this", extra)), "05:59 PM"), name);
    }
  });
});
