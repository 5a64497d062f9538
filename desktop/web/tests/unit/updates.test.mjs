import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { k_changelog } from "../../src/update/changelog.ts";
import { plainText } from "../../src/update/markup.ts";
import { compareVersions, notesForVersion, notesFromBody } from "../../src/update/notes.ts";
import { k_whats_new_key, pendingWhatsNew, seedWhatsNew } from "../../src/update/whatsNew.ts";

const k_day = 86_400_000;

describe("compareVersions", () => {
  const cases = [
    ["1.10.19", "1.10.18", true],
    ["1.11.0", "1.10.18", true],
    ["2.0.0", "1.99.99", true],
    ["1.10.18", "1.10.18", false],
    ["1.10.2", "1.10.18", false],
    ["1.10", "1.10.0", false],
    ["1.10.0.9", "1.10.0", false],
    ["1.10.1", "1.10", true],
    ["0.9.0", "1.0.0", false],
  ];
  for (const [a, b, newer] of cases) test(`${a} against ${b}`, () => assert.equal(compareVersions(a, b), newer));
});

describe("the changelog", () => {
  test("newest first, every record with 1 to 8 bullets and plain text without markup left", () => {
    for (let i = 1; i < k_changelog.length; i++) {
      assert.ok(compareVersions(k_changelog[i - 1].version, k_changelog[i].version), k_changelog[i].version);
      assert.ok(k_changelog[i - 1].date >= k_changelog[i].date, k_changelog[i].version);
    }
    for (const record of k_changelog) {
      assert.ok(record.bullets.length >= 1 && record.bullets.length <= 8, record.version);
      for (const text of [record.title, ...record.bullets]) assert.doesNotMatch(plainText(text), /<\/?[a-z]|&[a-z]+;/i);
    }
  });
});

describe("plainText", () => {
  const cases = [
    ["nested tags", "Press <strong>Ctrl <em>+</em> <code>Enter</code></strong> now", "Press Ctrl + Enter now"],
    ["entities", "a &lt;b&gt; &amp;&nbsp;c &quot;d&quot; &#39;e&#x27;", "a <b> &\u00a0c \"d\" 'e'"],
    ["decoded once", "&amp;lt;", "&lt;"],
    ["an unknown entity stays", "&bogus; &", "&bogus; &"],
    ["quoted attributes with brackets", '<span style="a>b" title=\'x>y\'>text</span>', "text"],
    ["a link", '<a href="https://vesk.app/x">changelog</a>.', "changelog."],
    ["a bare less-than", "a < b", "a < b"],
    ["a comment", "a<!-- <b>hidden</b> -->b", "ab"],
    ["an image", '<img src="https://example.invalid/x.png" onerror="globalThis.__ran = 1">after', "after"],
    ["a script", "before<script>globalThis.__ran = 1</script>after", "beforeafter"],
    ["a style", "<style>body{}</style>text", "text"],
  ];
  for (const [name, markup, text] of cases) test(name, () => assert.equal(plainText(markup), text));

  test("nothing in the markup runs", () => {
    plainText("<script>globalThis.__ran = 1</script><img src=x onerror=\"globalThis.__ran = 1\">");
    assert.equal(globalThis.__ran, undefined);
  });
});

describe("notesForVersion", () => {
  const changelog = [
    { version: "2.1.0", date: "2026-10-01", title: "Big <em>one</em>", features: true, bullets: ["a &amp; b", "<b>c</b>", "d", "e"] },
    { version: "2.0.1", date: "2026-09-01", title: "Fixes", features: false, bullets: ["x"] },
  ];
  const cases = [
    ["2.1.0", { title: "Big one", bullets: ["a & b", "c", "d"] }],
    ["2.0.1", { title: "Reliability fixes.", bullets: [] }],
    ["9.9.9", null],
  ];
  for (const [version, notes] of cases) test(version, () => assert.deepEqual(notesForVersion(version, changelog), notes));
});

describe("notesFromBody", () => {
  const cases = [
    ["bullets after a title", "Faster start-up\n- One\n-  Two \n- Three\n- Four", { title: "Faster start-up", bullets: ["One", "Two", "Three"] }],
    ["bullets before the title", "- One\n\n  Later title  ", { title: "Later title", bullets: ["One"] }],
    ["only bullets", "- One", { title: "", bullets: ["One"] }],
    ["no bullet lines", "  Faster start-up \n\nand a calmer pill\n-not a bullet", { title: "Faster start-up and a calmer pill -not a bullet", bullets: [] }],
    ["empty", " \n\n ", null],
  ];
  for (const [name, body, notes] of cases) test(name, () => assert.deepEqual(notesFromBody(body), notes));
});

/** Local storage as a map. */
function store(record) {
  const map = new Map();
  if (record !== undefined) map.set(k_whats_new_key, typeof record === "string" ? record : JSON.stringify(record));
  return {
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => map.set(key, value),
    record: () => JSON.parse(map.get(k_whats_new_key) ?? "null"),
  };
}

describe("seedWhatsNew", () => {
  const now = 1_790_000_000_000;
  test("a new user is recorded with the running version from now, an existing install with none", () => {
    const fresh = store();
    seedWhatsNew(false, now, fresh);
    assert.deepEqual(fresh.record(), { version: "1.10.18", at: 0, since: now });
    const existing = store();
    seedWhatsNew(true, now, existing);
    assert.deepEqual(existing.record(), { version: null, at: 0, since: 0 });
  });

  test("a stored record is kept, an unreadable one replaced", () => {
    const kept = store({ version: "1.9.0", at: 5, since: 6 });
    seedWhatsNew(true, now, kept);
    assert.deepEqual(kept.record(), { version: "1.9.0", at: 5, since: 6 });
    for (const broken of ["{not json", '"text"', '{"version":3,"at":0,"since":0}', '{"version":null,"at":"0","since":0}']) {
      const replaced = store(broken);
      seedWhatsNew(true, now, replaced);
      assert.deepEqual(replaced.record(), { version: null, at: 0, since: 0 }, broken);
    }
  });
});

describe("pendingWhatsNew", () => {
  const start = 1_790_000_000_000;
  const changelog = [
    { version: "3.0.0", date: "2026-12-01", title: "Later", features: true, bullets: ["future"] },
    { version: "2.2.0", date: "2026-10-01", title: "Now", features: true, bullets: ["<em>n1</em>", "n2"] },
    { version: "2.1.1", date: "2026-09-15", title: "Fixes", features: false, bullets: ["fix"] },
    { version: "2.1.0", date: "2026-09-01", title: "Before", features: true, bullets: ["b1", "b2"] },
    { version: "2.0.0", date: "2026-08-01", title: "Old", features: true, bullets: ["o1"] },
  ];

  test("an existing install hears of the running version from the carried changelog", () => {
    const s = store({ version: null, at: 0, since: 0 });
    const notes = pendingWhatsNew(start, s);
    const bullets = k_changelog[0].bullets.slice(0, 3).map(plainText);
    assert.deepEqual(notes, { title: "Updated to v1.10.18", bullets });
    assert.deepEqual(s.record(), { version: "1.10.18", at: start, since: 0 });
    assert.equal(pendingWhatsNew(start + 30 * k_day, s), null, "announced once");
  });

  test("an existing install on a version without features hears nothing", () => {
    const s = store({ version: null, at: 0, since: 0 });
    assert.equal(pendingWhatsNew(start, s, changelog, "2.1.1"), null);
  });

  test("a new user waits a day and hears nothing of the version installed first", () => {
    const s = store();
    seedWhatsNew(false, start, s);
    assert.equal(pendingWhatsNew(start + k_day - 1, s), null);
    assert.deepEqual(s.record(), { version: "1.10.18", at: 0, since: start });
    assert.equal(pendingWhatsNew(start + 2 * k_day, s), null);
  });

  test("later notices come seven days apart and only for newer feature releases", () => {
    const s = store({ version: "2.0.0", at: start, since: 0 });
    assert.equal(pendingWhatsNew(start + 7 * k_day - 1, s, changelog, "2.2.0"), null);
    const notes = pendingWhatsNew(start + 7 * k_day, s, changelog, "2.2.0");
    assert.deepEqual(notes, { title: "Updated to v2.2.0", bullets: ["n1", "n2", "b1"] });
    assert.deepEqual(s.record(), { version: "2.2.0", at: start + 7 * k_day, since: 0 });
  });

  test("only releases without features since the last notice: nothing, and the record stays", () => {
    const s = store({ version: "2.1.0", at: 0, since: 0 });
    assert.equal(pendingWhatsNew(start, s, changelog, "2.1.1"), null);
    assert.deepEqual(s.record(), { version: "2.1.0", at: 0, since: 0 });
  });

  test("an absent or unreadable record starts over from now", () => {
    for (const initial of [undefined, "[]", "{oops"]) {
      const s = store(initial);
      assert.equal(pendingWhatsNew(start, s, changelog, "2.2.0"), null);
      assert.deepEqual(s.record(), { version: "2.2.0", at: 0, since: start }, String(initial));
    }
  });
});
