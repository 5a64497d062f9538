import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { asCombo, promptCombo } from "../../src/panels/combo.ts";
import { coreOver } from "../../src/core/channel.ts";
import { unlistenAll } from "../../src/core/unlisten.ts";
import { isRowActive, k_menu_pairs, parseModePayload } from "../../src/panels/pairs.ts";
import { createLangPillModel, languageDisplay } from "../../src/panels/pill.ts";
import { parsePreview } from "../../src/panels/preview.ts";
import {
  createRewriteRunner,
  k_quick_actions,
  promptKeyAction,
  quickActionLabel,
  selectionPreview,
  wordCount,
  wordCountLabel,
} from "../../src/panels/rewrite.ts";

// A core whose answers the test gives one by one, in any order.
function fakeCore() {
  const calls = [];
  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      calls.push({ cmd, args, resolve, reject });
    });
  const next = async (cmd) => {
    for (let i = 0; i < 20; i++) {
      const index = calls.findIndex((c) => c.cmd === cmd && !c.taken);
      if (index >= 0) {
        calls[index].taken = true;
        return calls[index];
      }
      await new Promise((resolve) => setImmediate(resolve));
    }
    throw new Error(`no call of ${cmd}; calls: ${calls.map((c) => c.cmd).join(", ")}`);
  };
  return { invoke, calls, next };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe("translation menu rows", () => {
  const cases = [
    ["no pair", null, ["Off"]],
    ["en → de", ["en", "de"], ["EN → DE"]],
    ["de → en (order matters)", ["de", "en"], ["DE → EN"]],
    ["hi → en", ["hi", "en"], ["HI → EN"]],
    ["a pair the menu does not list", ["fr", "en"], []],
    ["mode unknown (the core did not answer)", "unknown", []],
  ];
  for (const [name, mode, active] of cases) {
    test(name, () => {
      assert.deepEqual(
        k_menu_pairs.filter((row) => isRowActive(row, mode)).map((row) => row.label),
        active,
      );
    });
  }

  test("Off sends two empty names; the others send language names", () => {
    assert.deepEqual(
      k_menu_pairs.map((row) => [row.label, row.from, row.to]),
      [
        ["Off", "", ""],
        ["EN → DE", "English", "German"],
        ["DE → EN", "German", "English"],
        ["HI → EN", "Hindi", "English"],
      ],
    );
  });
});

describe("translate-mode-changed payload", () => {
  const cases = [
    ['["en","de"]', { kind: "pair", pair: ["en", "de"] }],
    ["null", { kind: "none" }],
    ["[\"en\"", { kind: "unreadable" }],
    ['["en"]', { kind: "unreadable" }],
    ['["en","de","fr"]', { kind: "unreadable" }],
    ["42", { kind: "unreadable" }],
    ['{"from":"en"}', { kind: "unreadable" }],
    ["", { kind: "unreadable" }],
    // The payload is JSON text; a decoded value is not what the core sends.
    [["en", "de"], { kind: "unreadable" }],
    [null, { kind: "unreadable" }],
  ];
  for (const [payload, expected] of cases) {
    test(JSON.stringify(payload), () => assert.deepEqual(parseModePayload(payload), expected));
  }
});

describe("language pill", () => {
  test("a single language shows in upper case; auto-detect and empty show nothing", () => {
    assert.deepEqual(languageDisplay("hi+en"), { kind: "language", text: "HI+EN" });
    assert.deepEqual(languageDisplay("de"), { kind: "language", text: "DE" });
    for (const none of ["auto", "", null, undefined, 3]) assert.equal(languageDisplay(none), null);
  });

  function pill() {
    const core = fakeCore();
    const shown = [];
    const model = createLangPillModel(coreOver(core), (d) => shown.push(d));
    return { core, shown, model, last: () => shown.at(-1) };
  }

  test("at mount a pair is shown without asking for the language", async () => {
    const { core, model, last } = pill();
    const done = model.mount();
    (await core.next("get_translate_mode")).resolve(["en", "de"]);
    await done;
    assert.deepEqual(last(), { kind: "pair", from: "EN", to: "DE" });
    assert.deepEqual(core.calls.map((c) => c.cmd), ["get_translate_mode"]);
  });

  const mountCases = [
    ["no pair, language hi", (mode) => mode.resolve(null), (lang) => lang.resolve("hi"), { kind: "language", text: "HI" }],
    ["no pair, auto-detect", (mode) => mode.resolve(null), (lang) => lang.resolve("auto"), null],
    ["no pair, language refused", (mode) => mode.resolve(null), (lang) => lang.reject("offline"), null],
    ["mode refused", (mode) => mode.reject("not found"), null, null],
  ];
  for (const [name, answerMode, answerLanguage, expected] of mountCases) {
    test(`at mount: ${name}`, async () => {
      const { core, model, shown } = pill();
      const done = model.mount();
      answerMode(await core.next("get_translate_mode"));
      if (answerLanguage) answerLanguage(await core.next("get_language"));
      await done;
      assert.deepEqual(shown, [expected]);
    });
  }

  test("translate-mode-changed: a pair, then null asks for the language, then unreadable clears", async () => {
    const { core, model, last } = pill();
    await model.modeChanged('["hi","en"]');
    assert.deepEqual(last(), { kind: "pair", from: "HI", to: "EN" });

    let done = model.modeChanged("null");
    (await core.next("get_language")).resolve("de");
    await done;
    assert.deepEqual(last(), { kind: "language", text: "DE" });

    done = model.modeChanged("null");
    (await core.next("get_language")).reject("offline");
    await done;
    assert.equal(last(), null);

    await model.modeChanged('["de","en"]');
    await model.modeChanged("not json");
    assert.equal(last(), null);
  });

  test("language-changed while a pair is active keeps the pair; without a pair shows the payload", async () => {
    const { core, model, shown, last } = pill();
    let done = model.languageChanged("fr");
    (await core.next("get_translate_mode")).resolve(["en", "de"]);
    await done;
    assert.deepEqual(shown, [{ kind: "pair", from: "EN", to: "DE" }]);

    done = model.languageChanged("fr");
    (await core.next("get_translate_mode")).resolve(null);
    await done;
    assert.deepEqual(last(), { kind: "language", text: "FR" });
    assert.ok(!core.calls.some((c) => c.cmd === "get_language"));
  });

  test("an older round's late answer does not undo a newer one", async () => {
    const { core, model, shown, last } = pill();
    const mounting = model.mount();
    (await core.next("get_translate_mode")).resolve(null);
    const language = await core.next("get_language");
    await model.modeChanged('["en","de"]');
    language.resolve("hi");
    await mounting;
    assert.deepEqual(last(), { kind: "pair", from: "EN", to: "DE" });
    assert.equal(shown.length, 1);
  });

  test("a click asks for the menu and a refusal goes nowhere", async () => {
    const { core, model } = pill();
    let unhandled = 0;
    const onUnhandled = () => unhandled++;
    process.on("unhandledRejection", onUnhandled);
    model.click();
    (await core.next("show_translate_menu")).reject("no overlay");
    await settle();
    await settle();
    process.off("unhandledRejection", onUnhandled);
    assert.equal(unhandled, 0);
  });
});

describe("prompt combination of get_combo_hotkeys", () => {
  const combo = (keycode, mods = {}) => ({ keycode, ctrl: false, cmd: false, shift: false, alt: false, ...mods });

  test("only an object with an integer key code is a combination", () => {
    assert.deepEqual(asCombo({ keycode: 35, ctrl: true }), combo(35, { ctrl: true }));
    for (const value of [null, undefined, "P", { ctrl: true }, { keycode: "35" }, { keycode: 3.5 }]) {
      assert.equal(asCombo(value), null, JSON.stringify(value));
    }
  });

  test("the prompt slot is read; the other slots are not", () => {
    assert.deepEqual(promptCombo({ rewrite: combo(15), prompt: combo(35, { shift: true }) }), combo(35, { shift: true }));
    for (const answer of [null, "x", {}, { prompt: null }, { rewrite: combo(15) }]) {
      assert.equal(promptCombo(answer), null, JSON.stringify(answer));
    }
  });
});

describe("translation preview answer", () => {
  const empty = { source: "", translation: "" };
  const cases = [
    [["Hallo Welt", "Hello world"], { source: "Hallo Welt", translation: "Hello world" }],
    [["Hallo", ""], { source: "Hallo", translation: "" }],
    [null, empty],
    [["only one"], empty],
    [["a", 2], empty],
    ["text", empty],
  ];
  for (const [answer, expected] of cases) {
    test(JSON.stringify(answer), () => assert.deepEqual(parsePreview(answer), expected));
  }
});

describe("rewrite prompt texts", () => {
  test("the translate action names the target when a pair is active", () => {
    const translate = k_quick_actions.find((a) => a.key === "translate");
    assert.equal(quickActionLabel(translate, ""), "Translate");
    assert.equal(quickActionLabel(translate, "DE"), "Translate to DE");
    assert.equal(quickActionLabel(k_quick_actions[0], "DE"), "Make formal");
  });

  test("word count splits the trimmed selection on any white space", () => {
    const cases = [
      ["", 0, "0 words"],
      ["   \n", 0, "0 words"],
      ["one", 1, "1 word"],
      ["  one two ", 2, "2 words"],
      ["a\tb\n\nc   d", 4, "4 words"],
    ];
    for (const [text, n, label] of cases) {
      assert.equal(wordCount(text), n, JSON.stringify(text));
      assert.equal(wordCountLabel(text), label, JSON.stringify(text));
    }
  });

  test("the preview keeps 240 characters and marks the cut", () => {
    const long = "abcdefghij".repeat(50);
    assert.equal(selectionPreview(long), long.slice(0, 240) + "…");
    const exact = "x".repeat(240);
    assert.equal(selectionPreview(exact), exact);
    // A character outside the basic plane is one character and is not split.
    const emoji = "😀".repeat(241);
    assert.equal(selectionPreview(emoji), "😀".repeat(240) + "…");
  });
});

describe("rewrite prompt keys", () => {
  const press = (key, mods = {}) => ({ key, metaKey: false, ctrlKey: false, altKey: false, ...mods });
  const idle = { running: false, instructionEmpty: true, fieldFocused: false, selection: true };
  const cases = [
    ["Escape while idle", press("Escape"), idle, { kind: "close" }],
    ["Escape while running", press("Escape"), { ...idle, running: true }, { kind: "close" }],
    ["3 with an empty field", press("3"), idle, { kind: "run", instruction: "bullets" }],
    ["6 with an empty, focused field", press("6"), { ...idle, fieldFocused: true }, { kind: "run", instruction: "translate" }],
    ["3 while running", press("3"), { ...idle, running: true }, null],
    ["3 after some typing", press("3"), { ...idle, instructionEmpty: false }, { kind: "type", char: "3" }],
    ["7 is no action", press("7"), idle, { kind: "type", char: "7" }],
    ["x, field not focused", press("x"), idle, { kind: "type", char: "x" }],
    ["x, field focused", press("x"), { ...idle, fieldFocused: true }, null],
    ["x without a selection", press("x"), { ...idle, selection: false }, null],
    ["x while running", press("x"), { ...idle, running: true }, null],
    ["Ctrl+x", press("x", { ctrlKey: true }), idle, null],
    ["Alt+x", press("x", { altKey: true }), idle, null],
    ["Meta+x", press("x", { metaKey: true }), idle, null],
    ["Enter", press("Enter"), idle, null],
    ["ArrowDown", press("ArrowDown"), idle, null],
    ["ä", press("ä"), idle, { kind: "type", char: "ä" }],
  ];
  for (const [name, key, state, expected] of cases) {
    test(name, () => assert.deepEqual(promptKeyAction(key, state), expected));
  }
});

describe("rewrite run", () => {
  function runner() {
    const core = fakeCore();
    const logs = [];
    const states = [];
    const run = createRewriteRunner(coreOver(core), (m) => logs.push(m), (s) => states.push(s));
    return { core, logs, states, run };
  }

  test("the context action sends the screen context; the others send an empty one", async () => {
    for (const [instruction, context, sent] of [
      ["context", "Inbox — 3 unread", "Inbox — 3 unread"],
      ["context", null, ""],
      ["formal", undefined, ""],
      ["make it shorter", undefined, ""],
    ]) {
      const { core, logs, run } = runner();
      const done = run.run("hello there", instruction);
      if (context !== undefined) (await core.next("get_rewrite_context")).resolve(context);
      const call = await core.next("rewrite_text");
      assert.deepEqual(call.args, { text: "hello there", instruction, screenContext: sent });
      call.resolve(null);
      assert.equal(await done, true);
      const expected = [`[rewrite-prompt] rewriting 11 chars with a ${instruction.length}-char instruction`];
      if (instruction === "context") expected.unshift(`[rewrite-prompt] screen context: ${sent.length} chars`);
      assert.deepEqual(logs, expected);
      assert.ok(!core.calls.some((c) => c.cmd === "get_rewrite_context") || instruction === "context");
    }
  });

  test("a refused screen context still rewrites, without it", async () => {
    const { core, run } = runner();
    const done = run.run("hello", "context");
    (await core.next("get_rewrite_context")).reject("gone");
    const call = await core.next("rewrite_text");
    assert.equal(call.args.screenContext, "");
    call.resolve(null);
    await done;
  });

  test("stays busy after success, returns to idle after a failure and can run again", async () => {
    const { core, logs, states, run } = runner();
    let done = run.run("hello", "fix");
    assert.deepEqual(run.state(), { processing: true, running: "fix" });
    // A second action while the first runs is ignored.
    assert.equal(await run.run("hello", "formal"), false);
    (await core.next("rewrite_text")).reject("http_500");
    assert.equal(await done, false);
    assert.deepEqual(states, [{ processing: true, running: "fix" }, { processing: false, running: null }]);
    assert.equal(logs.at(-1), "[rewrite-prompt] error: http_500");
    assert.equal(core.calls.filter((c) => c.cmd === "rewrite_text").length, 1);

    done = run.run("hello", "formal");
    (await core.next("rewrite_text")).resolve(null);
    assert.equal(await done, true);
    assert.deepEqual(run.state(), { processing: true, running: "formal" });
  });

  test("a blank selection runs nothing", async () => {
    const { core, states, run } = runner();
    assert.equal(await run.run("  \n ", "formal"), false);
    assert.deepEqual(core.calls, []);
    assert.deepEqual(states, []);
  });
});

describe("subscriptions ended before they arrive", () => {
  test("are ended when they arrive", async () => {
    const ended = [];
    let arrive;
    const late = new Promise((resolve) => (arrive = resolve));
    const stop = unlistenAll([Promise.resolve(() => ended.push("early")), late, Promise.reject("refused")]);
    await settle();
    stop();
    assert.deepEqual(ended, ["early"]);
    arrive(() => ended.push("late"));
    await settle();
    assert.deepEqual(ended, ["early", "late"]);
  });
});
