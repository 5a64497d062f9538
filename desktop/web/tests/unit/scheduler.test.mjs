import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { heldWhileHidden, ManualScheduler } from "../../src/main/scheduler.ts";

// A page the test shows and hides, telling the listeners as the document does.
class Page {
  constructor(hidden) {
    this.isHidden = hidden;
    this.listeners = new Set();
  }
  hidden() {
    return this.isHidden;
  }
  onChange(changed) {
    this.listeners.add(changed);
    return () => this.listeners.delete(changed);
  }
  set(hidden) {
    this.isHidden = hidden;
    for (const changed of [...this.listeners]) changed();
  }
}

function setUp(hidden) {
  const base = new ManualScheduler(1_000);
  const page = new Page(hidden);
  const scheduler = heldWhileHidden(base, page);
  const runs = [];
  return { base, page, scheduler, runs, poll: () => runs.push(base.now()) };
}

describe("repeating timers while the page is hidden", () => {
  test("a shown page's timer keeps its period; hidden, it runs nothing and leaves no timer waiting", () => {
    const { base, page, scheduler, runs, poll } = setUp(false);
    scheduler.every(4_000, poll);
    base.advance(8_000);
    assert.deepEqual(runs, [5_000, 9_000]);
    page.set(true);
    assert.equal(base.pending(), 0);
    base.advance(60_000);
    assert.deepEqual(runs, [5_000, 9_000]);
  });

  test("shown again, a timer that fell due runs at once and keeps its period from there; one that did not waits out the rest", () => {
    const cases = [
      { name: "hidden longer than the period", hiddenFor: 10_000, runs: [5_000, 15_000, 19_000] },
      { name: "hidden shorter than what was left", hiddenFor: 1_000, runs: [5_000, 9_000, 13_000] },
    ];
    for (const c of cases) {
      const { base, page, scheduler, runs, poll } = setUp(false);
      scheduler.every(4_000, poll);
      base.advance(4_000); // runs at 5 000
      page.set(true);
      base.advance(c.hiddenFor);
      page.set(false);
      base.advance(15_000 - base.now() + 4_000);
      assert.deepEqual(runs.slice(0, 3), c.runs, c.name);
    }
  });

  test("a timer set while the page is hidden first runs when the page is shown", () => {
    const { base, page, scheduler, runs, poll } = setUp(true);
    scheduler.every(4_000, poll);
    base.advance(20_000);
    assert.deepEqual(runs, []);
    page.set(false);
    assert.deepEqual(runs, [21_000]);
  });

  test("whileHidden timers and one-shot timers run as the base runs them", () => {
    const { base, page, scheduler, runs, poll } = setUp(true);
    scheduler.every(10_000, poll, { whileHidden: true });
    scheduler.after(3_000, poll);
    base.advance(20_000);
    assert.deepEqual(runs, [4_000, 11_000, 21_000]);
    assert.equal(page.listeners.size, 0);
  });

  test("a cancelled timer stays cancelled when the page is shown, and the last one stops the listening", () => {
    const { base, page, scheduler, runs, poll } = setUp(false);
    const handle = scheduler.every(4_000, poll);
    assert.equal(page.listeners.size, 1);
    page.set(true);
    scheduler.cancel(handle);
    page.set(false);
    base.advance(20_000);
    assert.deepEqual(runs, []);
    assert.equal(page.listeners.size, 0);
    assert.equal(base.pending(), 0);
  });

  test("a timer whose run cancels it, when shown after falling due, is not set again", () => {
    const { base, page, scheduler, runs } = setUp(true);
    let handle;
    handle = scheduler.every(4_000, () => {
      runs.push(base.now());
      scheduler.cancel(handle);
    });
    base.advance(5_000);
    page.set(false);
    base.advance(20_000);
    assert.deepEqual(runs, [6_000]);
    assert.equal(base.pending(), 0);
  });
});
