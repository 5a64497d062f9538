import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { learnedStatus, learnedSummary, readDictionary, readGlossary } from "../../src/dictionary/entries.ts";
import { parseGlossaryCsv, readGlossaryFile, splitForms } from "../../src/dictionary/glossaryFile.ts";

const entry = (term, category = "", alt_forms = [], description = "") => ({ term, category, alt_forms, description });

describe("glossary files", () => {
  test("CSV rows by position, whatever the header says", () => {
    for (const [name, csv, entries] of [
      ["only a header", "term,category,alt_forms,description", []],
      ["only a header with a line end", "term,category,alt_forms,description\n", []],
      ["empty file", "", []],
      ["header with other names is still skipped", "Begriff;Kategorie\nSonar,product,sonaar,Our sonar", [entry("Sonar", "product", ["sonaar"], "Our sonar")]],
      ["no header: the first row is taken for one", "Sonar,product\nKubo,person", [entry("Kubo", "person")]],
      ["Windows line ends and a byte-order mark", "\uFEFFterm,category\r\nSonar,product\r\nKubo,person\r\n", [entry("Sonar", "product"), entry("Kubo", "person")]],
      ["blank and blank-looking lines", "term\n\nSonar\n   \n\r\nKubo\n", [entry("Sonar"), entry("Kubo")]],
      ["cells trimmed, missing ones empty, further ones ignored", "h\n  Sonar ,  product  ,, about it , extra, more", [entry("Sonar", "product", [], "about it")]],
      ["a row without a term is no entry", "h\n,,,\n ,product,x\nSonar", [entry("Sonar")]],
      ["quotes stripped from plain cells", 'h\n"Sonar","product","sonaar","Our sonar"', [entry("Sonar", "product", ["sonaar"], "Our sonar")]],
      ["quoted cells keep their commas", 'h\nSonar,product," sonaar, sonor ,,","Sonar, the product"', [entry("Sonar", "product", ["sonaar", "sonor"], "Sonar, the product")]],
      ["doubled quotes inside a quoted cell", 'h\n"The ""Big"" One",company,,"say ""hi"", please"', [entry('The "Big" One', "company", [], 'say "hi", please')]],
      ["an unclosed quote takes the rest of its line only", 'h\nSonar,product,"sonaar, sonor\nKubo', [entry("Sonar", "product", ["sonaar", "sonor"]), entry("Kubo")]],
    ]) {
      assert.deepEqual(parseGlossaryCsv(csv), entries, name);
    }
  });

  test("heard-as forms split at commas, trimmed, empty ones dropped", () => {
    for (const [text, forms] of [
      [", sonaar ,, sonor ", ["sonaar", "sonor"]],
      ["sonaar", ["sonaar"]],
      [" , ,", []],
      ["", []],
      ["so naar,sonor;sonar", ["so naar", "sonor;sonar"]],
    ]) {
      assert.deepEqual(splitForms(text), forms, JSON.stringify(text));
    }
  });

  test("a JSON file goes unchanged, a bad one fails with the parser's error, the rest is CSV", () => {
    const held = [{ term: "Sonar", category: "product", alt_forms: ["sonaar"], description: "", extra: 1 }];
    assert.deepEqual(readGlossaryFile("terms.json", JSON.stringify(held)), held);
    assert.deepEqual(readGlossaryFile("TERMS.JSON", '\uFEFF{"not":"a list"}'), { not: "a list" });
    assert.throws(() => readGlossaryFile("terms.json", "term,category\nSonar,product"), SyntaxError);
    assert.throws(() => readGlossaryFile("terms.json", ""), SyntaxError);
    assert.deepEqual(readGlossaryFile("terms.txt", "term\nSonar"), [entry("Sonar")]);
    assert.deepEqual(readGlossaryFile("terms.json.csv", "term\nSonar"), [entry("Sonar")]);
  });
});

describe("dictionary answers", () => {
  test("glossary and dictionary answers that are not one keep what is shown", () => {
    for (const answer of [null, undefined, "x", [], { glossary: null }]) assert.equal(readGlossary(answer), null, JSON.stringify(answer));
    for (const answer of [null, undefined, {}, "x"]) assert.equal(readDictionary(answer), null, JSON.stringify(answer));
    assert.deepEqual(readGlossary({ glossary: [], domain: "example.com" }), { terms: [], domain: "example.com" });
    assert.deepEqual(readGlossary({ glossary: [{ id: 7, term: "Sonar", roles: ["sales", 3], alt_forms: "x" }, null] }), {
      domain: "",
      terms: [{ id: "7", term: "Sonar", category: "", roles: ["sales"], altForms: [] }],
    });
    // Rows without a numeric id cannot be removed, so they are not shown.
    assert.deepEqual(readDictionary([{ id: "1", spoken: "a" }, { id: 2, spoken: "teh", corrected: "the", state: "later" }]), [
      { id: 2, spoken: "teh", corrected: "the", count: 0, autoLearned: false, state: "candidate", seenDays: 0 },
    ]);
  });

  test("learned corrections: the toggle line and each status", () => {
    const learned = (state, more = {}) => ({ id: 1, spoken: "a", corrected: "b", count: 3, autoLearned: true, state, seenDays: 0, ...more });
    assert.equal(learnedSummary([learned("candidate")]), "1 auto-learned correction (0 active)");
    assert.equal(learnedSummary([learned("active"), learned("shadow")]), "2 auto-learned corrections (1 active)");
    for (const [entry, status] of [
      [learned("quarantined"), "rejected"],
      [learned("shadow", { seenDays: 4 }), "seen on 4 days · not applied yet"],
      [learned("shadow"), "seen on 0 days · not applied yet"],
      [learned("candidate"), "seen 3× · not applied yet"],
      [learned("active"), "active"],
    ]) {
      assert.equal(learnedStatus(entry), status, entry.state);
    }
  });
});
