import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../account/account";
import { useCore } from "../core/context";
import { logInfo } from "../log";
import { Select } from "../settings/controls";
import { applyAnswer, glossaryDescription, readGlossary, type Glossary } from "./entries";
import { readGlossaryFile, splitForms } from "./glossaryFile";
import { TextField } from "./TextField";

const k_category_options = ["", "company", "product", "person", "acronym", "legal", "technical"].map((value) => ({
  value,
  label: value === "" ? "Category" : value,
}));

/** The team's shared glossary: its terms, the add form and the import of a CSV or JSON file. */
export function GlossarySection() {
  const core = useCore();
  const [glossary, setGlossary] = useState<Glossary>({ terms: [], domain: "" });
  const [term, setTerm] = useState("");
  const [category, setCategory] = useState("");
  const [heardAs, setHeardAs] = useState("");
  const [importing, setImporting] = useState(false);
  const picker = useRef<HTMLInputElement>(null);

  const load = () => applyAnswer(core.invoke("getGlossary"), readGlossary, setGlossary);
  useEffect(() => void load(), [core]);

  const add = () => {
    const trimmed = term.trim();
    if (trimmed === "") return;
    // A failure goes to the page's handler of unhandled failures and leaves the fields as typed.
    void core.invoke("addGlossaryEntry", { term: trimmed, category, altForms: splitForms(heardAs), description: "" }).then(() => {
      setTerm("");
      setHeardAs("");
      return load();
    });
  };
  const remove = (id: string) => void core.invoke("removeGlossaryEntry", { id }).then(load);

  const importFile = async (file: File) => {
    setImporting(true);
    try {
      const entries = readGlossaryFile(file.name, await file.text());
      await core.invoke("importGlossary", { entries });
      await load();
    } catch (error) {
      logInfo(`[dictionary] import failed: ${errorText(error)}`);
    } finally {
      setImporting(false);
    }
  };

  const count = glossary.terms.length;
  return (
    <section class="vesk-settings-card vesk-dictionary-card" aria-label="Company glossary">
      <div class="vesk-dictionary-head">
        <h3 class="vesk-card-heading">{count > 0 ? `Company glossary (${count})` : "Company glossary"}</h3>
        <button type="button" class="vesk-btn" disabled={importing} onClick={() => picker.current?.click()}>
          {importing ? "Importing…" : "Import"}
        </button>
        <input
          ref={picker}
          type="file"
          accept=".csv,.json"
          hidden
          aria-label="Glossary file"
          onChange={(event) => {
            const input = event.currentTarget;
            const file = input.files?.[0];
            // Emptied, so that picking the same file again imports it again.
            input.value = "";
            if (file !== undefined) void importFile(file);
          }}
        />
      </div>
      <p class="vesk-setting-description">{glossaryDescription(glossary.domain)}</p>

      <div class="vesk-dictionary-form is-glossary">
        <TextField label="Term (e.g. Sonar)" value={term} onValue={setTerm} onEnter={add} />
        <Select label="Category" value={category} options={k_category_options} onChange={setCategory} />
        <TextField label="Heard as… (e.g. sonaar, sonor)" value={heardAs} onValue={setHeardAs} onEnter={add} />
        <button type="button" class="vesk-btn" disabled={term.trim() === ""} onClick={add}>
          Add
        </button>
      </div>

      {count === 0 ? (
        <div class="vesk-dictionary-empty">
          <p class="vesk-dictionary-empty-title">No glossary terms yet.</p>
          <p class="vesk-setting-description">Add product names, people, acronyms — anything Vesk might mishear.</p>
        </div>
      ) : (
        <ul class="vesk-dictionary-list" aria-label="Glossary terms">
          {glossary.terms.map((entry, index) => (
            <li key={entry.id || index} class="vesk-dictionary-line">
              <div class="vesk-dictionary-line-text">
                <div class="vesk-glossary-name">
                  <span class="vesk-glossary-term">{entry.term}</span>
                  {entry.category !== "" && <span class="vesk-badge">{entry.category}</span>}
                  {entry.roles.map((role) => (
                    <span key={role} class="vesk-badge is-role">
                      {role}
                    </span>
                  ))}
                </div>
                {entry.altForms.length > 0 && <div class="vesk-setting-description">{`Heard as: ${entry.altForms.join(", ")}`}</div>}
              </div>
              <button type="button" class="vesk-dictionary-remove" aria-label={`Remove ${entry.term}`} onClick={() => remove(entry.id)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
