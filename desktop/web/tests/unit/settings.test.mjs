import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ManualScheduler } from "../../src/main/scheduler.ts";
import { k_languages, languageName } from "../../src/settings/languages.ts";
import { SettingsRecord } from "../../src/settings/record.ts";
import { carriedTab, carriedTabs, firstTab } from "../../src/settings/tabs.tsx";
import {
  fallbackLine,
  microphoneOptions,
  pairAfterChoice,
  parseMicrophones,
  parseSpokenLanguages,
  spokenLanguagesNote,
  translationNote,
} from "../../src/settings/texts.ts";

describe("language table", () => {
  test("holds 100 distinct codes sorted by name; an unknown code names itself", () => {
    assert.equal(new Set(k_languages.map((l) => l.code)).size, 100);
    const names = k_languages.map((l) => l.name);
    assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, "en")));
    assert.equal(languageName("yue"), "Cantonese");
    assert.equal(languageName("xx"), "xx");
  });
});

describe("languages you speak", () => {
  const cases = [
    ["de,fr", ["de", "fr"]],
    [" fr , de ,fr", ["fr", "de"]],
    ["xx,de,,  ", ["de"]],
    ["DE", []],
    ["", []],
    [null, []],
    [undefined, []],
  ];
  for (const [stored, codes] of cases) {
    test(`reads ${JSON.stringify(stored)}`, () => assert.deepEqual(parseSpokenLanguages(stored), codes));
  }

  const notes = [
    ["auto", ["de"], "Auto-detect picks only from these."],
    ["", ["de"], "Auto-detect picks only from these."],
    ["auto", [], "Any language. Add yours so Vesk never guesses another one."],
    ["en", ["en", "de"], "Vesk will still recognise German when you speak it."],
    ["en", ["fr", "en", "de"], "Vesk will still recognise French and German when you speak them."],
    ["en", ["en"], "Add the other languages you speak, so Vesk recognises them too."],
    ["en", [], "Add the other languages you speak, so Vesk recognises them too."],
  ];
  for (const [language, spoken, note] of notes) {
    test(`describes ${language || "(empty)"} with ${spoken.join(",") || "none"}`, () =>
      assert.equal(spokenLanguagesNote(language, spoken), note));
  }
});

describe("microphone list", () => {
  const devices = parseMicrophones([
    { id: "usb", name: "USB Mic", default: false },
    { id: "int", name: "", default: true },
    { name: "no id" },
    "junk",
  ]);

  test("names the default device, lists every device and keeps a chosen one that is gone", () => {
    assert.deepEqual(microphoneOptions(devices, "gone"), [
      { value: "", label: "System default (int)" },
      { value: "usb", label: "USB Mic" },
      { value: "int", label: "int" },
      { value: "gone", label: "gone (not connected)" },
    ]);
    assert.equal(microphoneOptions([], null)[0].label, "System default");
    assert.equal(microphoneOptions(devices, "usb").length, 3);
  });

  test("the fallback line only while the chosen device fell back", () => {
    assert.equal(
      fallbackLine(devices, { chosen: "usb", active: "int", fellBack: true }),
      "USB Mic isn't connected. Vesk uses the system default (int) until it's back.",
    );
    assert.equal(
      fallbackLine(devices, { chosen: "gone", active: null, fellBack: true }),
      "gone isn't connected. Vesk uses the system default until it's back.",
    );
    assert.equal(fallbackLine(devices, { chosen: "usb", active: "usb", fellBack: false }), null);
    assert.equal(fallbackLine(devices, { chosen: null, active: "int", fellBack: true }), null);
  });
});

describe("translation", () => {
  test("a custom choice keeps the other side, or takes English when translation was off", () => {
    assert.deepEqual(pairAfterChoice({ from: "", to: "" }, "from", "Spanish"), { from: "Spanish", to: "English" });
    assert.deepEqual(pairAfterChoice({ from: "", to: "" }, "to", "Hindi"), { from: "English", to: "Hindi" });
    assert.deepEqual(pairAfterChoice({ from: "German", to: "French" }, "to", "Dutch"), { from: "German", to: "Dutch" });
    assert.deepEqual(pairAfterChoice({ from: "German", to: "French" }, "from", "Dutch"), { from: "Dutch", to: "French" });
  });

  test("the note names the translate combination for the platform", () => {
    assert.match(translationNote("other"), / Shift\+Super\+Y translates selected text\.$/);
    assert.match(translationNote("mac"), / ⇧⌘Y translates selected text\.$/);
  });
});

describe("tabs", () => {
  test("only carried tabs are shown and reachable; the account tab comes first once it is carried", () => {
    const now = { general: 1, hotkey: 1, about: 1 };
    assert.deepEqual(carriedTabs(now), ["general", "hotkey", "about"]);
    assert.equal(firstTab(now), "general");
    assert.equal(carriedTab("about", now), "about");
    for (const payload of ["account", "dictionary", "team", "toString", "", null]) assert.equal(carriedTab(payload, now), undefined);
    const later = { ...now, account: 1, dictionary: 1 };
    assert.deepEqual(carriedTabs(later), ["account", "general", "hotkey", "dictionary", "about"]);
    assert.equal(firstTab(later), "account");
    assert.equal(carriedTab("dictionary", later), "dictionary");
  });
});

// A core whose stored record tests change between calls, as other windows do.
// save_config replaces the stored record and update_config lays its changes
// over it, as the real core does; `beforeWrite` runs as a save arrives, as
// another window's write that landed after the screen's last read.
function fakeCore(stored) {
  const core = {
    stored,
    saved: [],
    failSave: null,
    beforeWrite: null,
    async invoke(key, args) {
      if (key === "getConfig") return structuredClone(core.stored);
      if (key === "saveConfig" || key === "updateConfig") {
        if (core.failSave !== null) throw core.failSave;
        core.beforeWrite?.();
        const sent = key === "saveConfig" ? args.config : args.changes;
        core.saved.push(sent);
        const merged = key === "saveConfig" ? structuredClone(sent) : { ...core.stored, ...structuredClone(sent) };
        for (const owned of ["api_key", "groq_api_key"]) merged[owned] = core.stored[owned];
        core.stored = merged;
        return key === "saveConfig" ? null : { ...structuredClone(merged), api_key: "" };
      }
      throw new Error(`unexpected ${key}`);
    },
  };
  return core;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function loaded(stored = { language: "auto", hotkey: "RightControl", auto_cleanup: true, api_key: "" }) {
  const core = fakeCore(stored);
  const scheduler = new ManualScheduler();
  const failures = [];
  const record = new SettingsRecord({ core, scheduler, reportFailure: (error) => failures.push(error) });
  await record.load();
  return { core, scheduler, record, failures };
}

describe("settings record", () => {
  test("edits wait 300 ms after the last one; a session key is never taken", async () => {
    const { core, scheduler, record } = await loaded();
    record.edit({ auto_cleanup: false });
    scheduler.advance(299);
    record.edit({ language: "de", api_key: "stolen" });
    scheduler.advance(299);
    await settle();
    assert.deepEqual(core.saved, []);
    assert.equal(record.config.language, "de");
    assert.equal(record.config.api_key, "");
    scheduler.advance(1);
    await settle();
    assert.deepEqual(core.saved, [{ auto_cleanup: false, language: "de" }]);
  });

  test("a key a command stored is shown and not overwritten by an earlier edit of it", async () => {
    const { core, scheduler, record } = await loaded();
    record.edit({ hotkey: "LeftControl", recording_mode: "toggle" });
    core.stored = { ...core.stored, hotkey: "Fn" };
    record.stored({ hotkey: "Fn" });
    assert.equal(record.config.hotkey, "Fn");
    scheduler.advance(300);
    await settle();
    assert.deepEqual(core.saved, [{ recording_mode: "toggle" }]);
    assert.equal(core.stored.hotkey, "Fn");
    assert.equal(core.stored.recording_mode, "toggle");
  });

  test("a key another window changed between the screen's read and its save keeps that change", async () => {
    const { core, scheduler, record } = await loaded({
      language: "auto",
      auto_cleanup: true,
      translate_from: "",
      translate_to: "",
      api_key: "",
    });
    // The translation menu stores a pair while this save is under way.
    core.beforeWrite = () => (core.stored = { ...core.stored, translate_from: "English", translate_to: "German" });
    record.edit({ auto_cleanup: false });
    scheduler.advance(300);
    await settle();
    assert.equal(core.stored.auto_cleanup, false);
    assert.equal(core.stored.translate_from, "English");
    assert.equal(core.stored.translate_to, "German");
    // The screen shows what is stored now, the other window's pair included.
    assert.equal(record.config.translate_from, "English");
    assert.equal(record.config.auto_cleanup, false);
  });

  test("a failed save is reported and its keys go with the next save", async () => {
    const { core, scheduler, record, failures } = await loaded();
    core.failSave = "disk full";
    record.edit({ auto_cleanup: false });
    scheduler.advance(300);
    await settle();
    assert.deepEqual(failures, ["disk full"]);
    core.failSave = null;
    record.edit({ language: "fr" });
    scheduler.advance(300);
    await settle();
    assert.deepEqual(core.saved, [{ language: "fr", auto_cleanup: false }]);
  });

  test("leaving saves a pending edit at once instead of dropping it; nothing is edited before the record is known", async () => {
    const { core, record } = await loaded();
    record.edit({ auto_cleanup: false });
    record.dispose();
    await settle();
    assert.equal(core.saved.length, 1);

    const empty = new SettingsRecord({ core: fakeCore({}), scheduler: new ManualScheduler() });
    empty.edit({ language: "de" });
    assert.equal(empty.config, null);
  });
});
