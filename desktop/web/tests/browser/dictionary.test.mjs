// The Dictionary tab of the settings screen against the fake shell: the glossary
// and the corrections drawn from the answers, every action's command with its
// arguments, the reloads after them, the problem alert that a failed action
// replaces, the glossary import of CSV and JSON files, and day and night screenshots.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { artifacts, openWindow, signedInMainAnswers, useBrowser } from "./harness.mjs";

useBrowser();

const ok = (value) => ({ ok: true, value });
const k_glossary = {
  domain: "example.com",
  glossary: [
    { id: "g1", term: "Sonar", category: "product", description: "", alt_forms: ["sonaar", "sonor"], roles: ["developer"] },
    { id: "g2", term: "Kubo Ito", category: "person", description: "", alt_forms: [], roles: [] },
    { id: "g3", term: "SLA", category: "acronym", description: "", alt_forms: ["ess el ay"], roles: ["sales", "management"] },
  ],
};
const row = (id, spoken, corrected, auto_learned, state, count, seen_days) => ({
  id,
  spoken,
  corrected,
  count,
  auto_learned,
  state,
  source: auto_learned ? "learned" : "manual",
  seen_days,
  last_used: "2026-12-01",
});
const k_dictionary = [
  row(1, "teh", "the", false, "active", 1, 1),
  row(2, "vesk", "Vesk", false, "active", 5, 2),
  row(3, "kubernetis", "Kubernetes", true, "candidate", 4, 2),
  row(4, "postgress", "Postgres", true, "shadow", 9, 3),
  row(5, "jason", "JSON", true, "quarantined", 2, 1),
  row(6, "reakt", "React", true, "active", 12, 6),
];
const k_problem = "Your dictionary could not be opened. Your rules are not applied and changes cannot be saved until Vesk is restarted and can open it.";

const calls = async (w, cmd) => (await w.posted()).filter((m) => m.cmd === cmd).map((m) => m.args);
const waitCalls = (w, cmd, count) =>
  w.page.waitForFunction(([c, n]) => window.__fake.posted.filter((m) => m.cmd === c).length >= n, [cmd, count]);
const setAnswer = (w, cmd, answer) => w.page.evaluate(([c, a]) => (window.__fake.answers[c] = a), [cmd, answer]);
const pause = (w, ms) => w.page.evaluate((t) => new Promise((resolve) => setTimeout(resolve, t)), ms);

function answers(extra = {}) {
  return signedInMainAnswers({
    get_history: ok([]),
    get_config: ok({ hotkey: "RightControl", theme: "auto" }),
    check_input_device_present: ok(true),
    get_glossary: ok(k_glossary),
    get_dictionary: ok(k_dictionary),
    ...extra,
  });
}

async function openDictionary(extra = {}, options = {}) {
  const w = await openWindow({ label: "main", answers: answers(extra), ...options });
  await w.page.getByRole("button", { name: "Settings" }).click();
  await w.page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Dictionary" }).click();
  await w.page.getByRole("region", { name: "Your corrections" }).waitFor();
  return w;
}

const glossaryOf = (w) => w.page.getByRole("region", { name: "Company glossary" });
const correctionsOf = (w) => w.page.getByRole("region", { name: "Your corrections" });
const learnedLine = (w, spoken) => w.page.getByRole("list", { name: "Auto-learned corrections" }).getByRole("listitem").filter({ hasText: spoken });

describe("dictionary tab", () => {
  test("a navigate to settings:dictionary opens the tab, drawn from the answers, its fields left uncorrected", async () => {
    const w = await openWindow({ label: "main", echoEmits: true, answers: answers() });
    await w.page.getByRole("banner").waitFor();
    await w.event("navigate", "settings:dictionary");
    await w.page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Dictionary" }).and(w.page.locator('[aria-current="page"]')).waitFor();

    const glossary = glossaryOf(w);
    await glossary.getByRole("heading", { name: "Company glossary (3)" }).waitFor();
    await glossary.getByText("Terms shared with everyone @example.com. Vesk uses these to correct transcriptions.").waitFor();
    const terms = glossary.getByRole("list", { name: "Glossary terms" }).getByRole("listitem");
    assert.deepEqual(await terms.allInnerTexts().then((texts) => texts.map((text) => text.replace(/\s+/g, " ").trim())), [
      "Sonar PRODUCT DEVELOPER Heard as: sonaar, sonor ×",
      "Kubo Ito PERSON ×",
      "SLA ACRONYM SALES MANAGEMENT Heard as: ess el ay ×",
    ]);

    const corrections = correctionsOf(w);
    const manual = corrections.getByRole("list", { name: "Manual corrections" }).getByRole("listitem");
    assert.deepEqual(await manual.allInnerTexts().then((texts) => texts.map((text) => text.replace(/\s+/g, " ").trim())), [
      "teh → the active ×",
      "vesk → Vesk active ×",
    ]);
    assert.equal(await corrections.getByText("No corrections yet.").count(), 0);
    // The learned ones start folded.
    const toggle = corrections.getByRole("button", { name: "4 auto-learned corrections (1 active)" });
    assert.equal(await toggle.textContent(), "▸4 auto-learned corrections (1 active)");
    assert.equal(await corrections.getByRole("list", { name: "Auto-learned corrections" }).count(), 0);
    await toggle.click();
    assert.equal(await toggle.textContent(), "▾4 auto-learned corrections (1 active)");
    for (const [spoken, status, confirm] of [
      ["kubernetis", "seen 4× · not applied yet", 1],
      ["postgress", "seen on 3 days · not applied yet", 1],
      ["jason", "rejected", 0],
      ["reakt", "active", 1],
    ]) {
      const line = learnedLine(w, spoken);
      await line.getByText(status, { exact: true }).waitFor();
      assert.equal(await line.getByRole("button", { name: "Confirm" }).count(), confirm, spoken);
      assert.equal(await line.getByRole("button", { name: `Remove ${spoken} → ` }).count(), 1, spoken);
    }

    const fields = await w.page.locator(".vesk-dictionary input[type=text]").evaluateAll((inputs) =>
      inputs.map((input) => [input.placeholder, input.getAttribute("autocorrect"), input.getAttribute("autocapitalize"), input.spellcheck]),
    );
    assert.deepEqual(fields, [
      ["Term (e.g. Sonar)", "off", "off", false],
      ["Heard as… (e.g. sonaar, sonor)", "off", "off", false],
      ["Vesk says…", "off", "off", false],
      ["Should be…", "off", "off", false],
    ]);
    await w.page.close();
  });

  test("empty lists, and a learned correction that arrives with correction-learned", async () => {
    const w = await openDictionary({ get_glossary: ok({ glossary: [], domain: "" }), get_dictionary: ok([]) });
    const glossary = glossaryOf(w);
    await glossary.getByRole("heading", { name: "Company glossary", exact: true }).waitFor();
    await glossary.getByText("Add company-specific terms so Vesk spells them correctly.").waitFor();
    await glossary.getByText("No glossary terms yet.").waitFor();
    await glossary.getByText("Add product names, people, acronyms — anything Vesk might mishear.").waitFor();
    const corrections = correctionsOf(w);
    await corrections.getByText("No corrections yet.").waitFor();
    await corrections.getByText("Add a word Vesk keeps getting wrong and how it should be written.").waitFor();
    assert.equal(await corrections.getByRole("alert").count(), 0);

    // Learned pairs alone are no empty list.
    await setAnswer(w, "get_dictionary", ok([row(9, "gonna", "going to", true, "candidate", 1, 1)]));
    await w.event("correction-learned", null);
    await corrections.getByRole("button", { name: "1 auto-learned correction (0 active)" }).waitFor();
    assert.equal(await corrections.getByText("No corrections yet.").count(), 0);
    assert.equal(await corrections.getByRole("list", { name: "Manual corrections" }).count(), 0);
    await w.page.close();
  });

  test("adding takes trimmed texts and sends nothing while one is blank; remove and Confirm send their pair; each success reloads", async () => {
    const w = await openDictionary();
    const corrections = correctionsOf(w);
    const says = corrections.getByRole("textbox", { name: "Vesk says…" });
    const should = corrections.getByRole("textbox", { name: "Should be…" });
    const add = corrections.getByRole("button", { name: "Add" });
    await waitCalls(w, "get_dictionary", 1);

    await says.fill("  teh ");
    await should.fill("   ");
    assert.equal(await add.isDisabled(), true);
    await should.press("Enter");
    await should.fill(" the  ");
    await says.press("Enter");
    await pause(w, 50);
    assert.deepEqual(await calls(w, "add_dictionary_entry"), [], "Enter adds from the second field only, and only with both texts");
    await should.press("Enter");
    await waitCalls(w, "get_dictionary", 2);
    assert.deepEqual(await calls(w, "add_dictionary_entry"), [{ spoken: "teh", corrected: "the" }]);
    assert.equal(await says.inputValue(), "");
    assert.equal(await should.inputValue(), "");

    await says.fill("recieve");
    await should.fill("receive");
    await add.click();
    await waitCalls(w, "get_dictionary", 3);

    await corrections.getByRole("button", { name: "Remove vesk → Vesk" }).click();
    await waitCalls(w, "get_dictionary", 4);
    assert.deepEqual(await calls(w, "remove_dictionary_entry"), [{ id: 2 }]);

    await corrections.getByRole("button", { name: "4 auto-learned corrections (1 active)" }).click();
    await learnedLine(w, "kubernetis").getByRole("button", { name: "Confirm" }).click();
    await waitCalls(w, "get_dictionary", 5);
    await learnedLine(w, "jason").getByRole("button", { name: "Remove jason → JSON" }).click();
    await waitCalls(w, "get_dictionary", 6);
    assert.deepEqual(await calls(w, "add_dictionary_entry"), [
      { spoken: "teh", corrected: "the" },
      { spoken: "recieve", corrected: "receive" },
      { spoken: "kubernetis", corrected: "Kubernetes" },
    ]);
    assert.deepEqual(await calls(w, "remove_dictionary_entry"), [{ id: 2 }, { id: 5 }]);
    // A reload keeps the learned list open.
    await learnedLine(w, "postgress").waitFor();
    await w.page.close();
  });

  test("the problem alert, replaced by the error of a failed action, which neither reloads nor empties the fields", async () => {
    const w = await openDictionary({
      get_dictionary_problem: ok(k_problem),
      add_dictionary_entry: { ok: false, error: k_problem },
      remove_dictionary_entry: { ok: false, error: "Delete error: database is locked" },
    });
    const corrections = correctionsOf(w);
    const alert = corrections.getByRole("alert");
    await alert.getByText(k_problem).waitFor();
    await waitCalls(w, "get_dictionary", 1);

    await corrections.getByRole("button", { name: "Remove teh → the" }).click();
    await alert.getByText("Delete error: database is locked").waitFor();

    await setAnswer(w, "add_dictionary_entry", { ok: false, error: "Insert error: disk I/O error" });
    await corrections.getByRole("textbox", { name: "Vesk says…" }).fill("teh");
    await corrections.getByRole("textbox", { name: "Should be…" }).fill("the");
    await corrections.getByRole("button", { name: "Add" }).click();
    await alert.getByText("Insert error: disk I/O error").waitFor();
    assert.equal(await corrections.getByRole("textbox", { name: "Vesk says…" }).inputValue(), "teh");
    assert.equal(await corrections.getByRole("textbox", { name: "Should be…" }).inputValue(), "the");
    assert.equal((await calls(w, "get_dictionary")).length, 1);
    assert.equal(await corrections.getByRole("alert").count(), 1);
    await w.page.close();
  });

  test("glossary add takes the trimmed term, the category and the heard-as forms; remove sends the id; both reload", async () => {
    const w = await openDictionary();
    const glossary = glossaryOf(w);
    const term = glossary.getByRole("textbox", { name: "Term (e.g. Sonar)" });
    const heard = glossary.getByRole("textbox", { name: "Heard as… (e.g. sonaar, sonor)" });
    const add = glossary.getByRole("button", { name: "Add" });
    await waitCalls(w, "get_glossary", 1);

    await term.fill("   ");
    assert.equal(await add.isDisabled(), true);
    await heard.press("Enter");
    await term.fill(" Sonar Pro ");
    await glossary.getByRole("button", { name: "Category" }).click();
    await glossary.getByRole("option", { name: "product" }).click();
    await heard.fill(", sonaar pro ,, sonor pro ");
    await add.click();
    await waitCalls(w, "get_glossary", 2);
    assert.equal(await term.inputValue(), "");
    assert.equal(await heard.inputValue(), "");
    await term.fill("Kubo");
    await term.press("Enter");
    await waitCalls(w, "get_glossary", 3);
    assert.deepEqual(await calls(w, "add_glossary_entry"), [
      { term: "Sonar Pro", category: "product", altForms: ["sonaar pro", "sonor pro"], description: "" },
      // The category stays chosen for the next term.
      { term: "Kubo", category: "product", altForms: [], description: "" },
    ]);

    await glossary.getByRole("button", { name: "Remove Kubo Ito" }).click();
    await waitCalls(w, "get_glossary", 4);
    assert.deepEqual(await calls(w, "remove_glossary_entry"), [{ id: "g2" }]);

    // A failed add is the page's unhandled failure and keeps what was typed.
    await setAnswer(w, "add_glossary_entry", { ok: false, error: "http_403" });
    await term.fill("Vesk");
    await add.click();
    await w.page.waitForFunction(() =>
      window.__fake.posted.some((m) => m.cmd === "plugin:log|log" && m.args.level === 5 && m.args.message.includes("http_403")),
    );
    assert.equal(await term.inputValue(), "Vesk");
    assert.equal((await calls(w, "get_glossary")).length, 4);
    await w.page.close();
  });

  test("import: CSV read row by row, JSON sent as it is, failures logged, the button busy meanwhile", async () => {
    const w = await openDictionary({}, { hold: ["import_glossary"] });
    const glossary = glossaryOf(w);
    await waitCalls(w, "get_glossary", 1);
    const pick = async (name, text) => {
      const chooser = w.page.waitForEvent("filechooser");
      await glossary.getByRole("button", { name: "Import" }).click();
      await (await chooser).setFiles({ name, mimeType: "text/plain", buffer: Buffer.from(text) });
    };

    await pick("terms.csv", 'term,category,alt_forms,description\r\nSonar,product,"sonaar, sonor",Our sonar\r\n\r\nKubo Ito,person\r\n');
    const busy = glossary.getByRole("button", { name: "Importing…" });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    await waitCalls(w, "import_glossary", 1);
    await w.release("import_glossary", ok(null));
    await waitCalls(w, "get_glossary", 2);
    await glossary.getByRole("button", { name: "Import" }).waitFor();

    const held = [{ term: "SLA", category: "acronym", alt_forms: ["ess el ay"], description: "", note: "kept" }];
    await pick("terms.json", JSON.stringify(held));
    await waitCalls(w, "import_glossary", 2);
    await w.release("import_glossary", { ok: false, error: "http_500" });
    await glossary.getByRole("button", { name: "Import" }).waitFor();

    // A file that is no JSON: nothing is sent.
    await pick("terms.json", "{ not json");
    await w.page.waitForFunction(
      () => window.__fake.posted.filter((m) => m.cmd === "plugin:log|log" && m.args.message.startsWith("[dictionary]")).length >= 2,
    );
    await glossary.getByRole("button", { name: "Import" }).waitFor();

    assert.deepEqual(await calls(w, "import_glossary"), [
      {
        entries: [
          { term: "Sonar", category: "product", alt_forms: ["sonaar", "sonor"], description: "Our sonar" },
          { term: "Kubo Ito", category: "person", alt_forms: [], description: "" },
        ],
      },
      { entries: held },
    ]);
    const lines = (await w.logLines()).filter(({ message }) => message.startsWith("[dictionary]")).map(({ level, message }) => [level, message]);
    assert.equal(lines.length, 2);
    assert.deepEqual(lines[0], [3, "[dictionary] import failed: http_500"]);
    assert.equal(lines[1][0], 3);
    assert.match(lines[1][1], /^\[dictionary\] import failed: .*JSON/);
    assert.equal((await calls(w, "get_glossary")).length, 2, "a failed import fetches nothing");
    await w.page.close();
  });

  test("the tab by day and by night", async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    for (const theme of ["day", "night"]) {
      const w = await openDictionary({ get_theme: ok(theme), get_dictionary_problem: ok(k_problem) });
      await w.page.setViewportSize({ width: 800, height: 1160 });
      await w.page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await correctionsOf(w).getByRole("button", { name: "4 auto-learned corrections (1 active)" }).click();
      await learnedLine(w, "reakt").waitFor();
      await glossaryOf(w).getByText("Heard as: sonaar, sonor").waitFor();
      await correctionsOf(w).getByRole("alert").waitFor();
      await w.page.screenshot({ path: path.join(artifacts, `dictionary-${theme}.png`) });
      await w.page.close();
    }
  });
});
