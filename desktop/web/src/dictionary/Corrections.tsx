import { useEffect, useState } from "preact/hooks";
import { errorText } from "../account/account";
import { useCore } from "../core/context";
import { useCoreEvents } from "../main/hooks/core";
import { applyAnswer, learnedStatus, learnedSummary, readDictionary, removeCorrectionName, type DictionaryEntry } from "./entries";
import { TextField } from "./TextField";

function Pair({ entry }: { entry: DictionaryEntry }) {
  return (
    <span class="vesk-correction-pair">
      <span class="vesk-correction-spoken">{entry.spoken}</span>
      <span class="vesk-correction-arrow">→</span>
      <span class="vesk-correction-corrected">{entry.corrected}</span>
    </span>
  );
}

function RemoveButton({ entry, onRemove }: { entry: DictionaryEntry; onRemove: (entry: DictionaryEntry) => void }) {
  return (
    <button type="button" class="vesk-dictionary-remove" aria-label={removeCorrectionName(entry)} onClick={() => onRemove(entry)}>
      ×
    </button>
  );
}

/** The user's own corrections: the problem alert, the add form, the manual rules and the learned pairs. */
export function CorrectionsSection() {
  const core = useCore();
  const [entries, setEntries] = useState<DictionaryEntry[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  const [spoken, setSpoken] = useState("");
  const [corrected, setCorrected] = useState("");
  const [expanded, setExpanded] = useState(false);

  const load = () => applyAnswer(core.invoke("getDictionary"), readDictionary, setEntries);
  useEffect(() => {
    void load();
    // Only a text is shown: a null answer must not clear the error of an action that failed meanwhile.
    void applyAnswer(core.invoke("getDictionaryProblem"), (text) => (typeof text === "string" ? text : null), setProblem);
  }, [core]);
  useCoreEvents({ correctionLearned: () => void load() }, []);

  /** Every change of the dictionary: reloads it after success, shows the error text as the problem after failure. */
  const run = async (action: Promise<unknown>): Promise<boolean> => {
    try {
      await action;
    } catch (error) {
      setProblem(errorText(error));
      return false;
    }
    void load();
    return true;
  };
  const canAdd = spoken.trim() !== "" && corrected.trim() !== "";
  const add = async () => {
    if (!canAdd) return;
    if (await run(core.invoke("addDictionaryEntry", { spoken: spoken.trim(), corrected: corrected.trim() }))) {
      setSpoken("");
      setCorrected("");
    }
  };
  // Confirming stores the learned pair as a manual rule of its own.
  const confirm = (entry: DictionaryEntry) => void run(core.invoke("addDictionaryEntry", { spoken: entry.spoken, corrected: entry.corrected }));
  const remove = (entry: DictionaryEntry) => void run(core.invoke("removeDictionaryEntry", { id: entry.id }));

  const manual = entries.filter((entry) => !entry.autoLearned);
  const learned = entries.filter((entry) => entry.autoLearned);
  return (
    <section class="vesk-settings-card vesk-dictionary-card" aria-label="Your corrections">
      <h3 class="vesk-card-heading">Your corrections</h3>
      <p class="vesk-setting-description">Word replacements just for you. Vesk auto-learns these when you edit transcriptions.</p>
      {problem !== null && (
        <p class="vesk-dictionary-problem" role="alert">
          {problem}
        </p>
      )}

      <div class="vesk-dictionary-form is-corrections">
        <TextField label="Vesk says…" value={spoken} onValue={setSpoken} />
        <span class="vesk-correction-arrow" aria-hidden="true">
          →
        </span>
        <TextField label="Should be…" value={corrected} onValue={setCorrected} onEnter={() => void add()} />
        <button type="button" class="vesk-btn" disabled={!canAdd} onClick={() => void add()}>
          Add
        </button>
      </div>

      {manual.length === 0 && learned.length === 0 && (
        <div class="vesk-dictionary-empty">
          <p class="vesk-dictionary-empty-title">No corrections yet.</p>
          <p class="vesk-setting-description">Add a word Vesk keeps getting wrong and how it should be written.</p>
        </div>
      )}
      {manual.length > 0 && (
        <ul class="vesk-dictionary-list" aria-label="Manual corrections">
          {manual.map((entry) => (
            <li key={entry.id} class="vesk-dictionary-line">
              <Pair entry={entry} />
              <span class="vesk-correction-status is-active">active</span>
              <RemoveButton entry={entry} onRemove={remove} />
            </li>
          ))}
        </ul>
      )}
      {learned.length > 0 && (
        <div class="vesk-learned">
          <button type="button" class="vesk-learned-toggle" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
            <span class="vesk-learned-arrow" aria-hidden="true">
              {expanded ? "▾" : "▸"}
            </span>
            {learnedSummary(learned)}
          </button>
          {expanded && (
            <ul class="vesk-dictionary-list" aria-label="Auto-learned corrections">
              {learned.map((entry) => (
                <li key={entry.id} class="vesk-dictionary-line">
                  <Pair entry={entry} />
                  <span class={`vesk-correction-status is-${entry.state}`}>{learnedStatus(entry)}</span>
                  {entry.state !== "quarantined" && (
                    <button type="button" class="vesk-btn vesk-learned-confirm" onClick={() => confirm(entry)}>
                      Confirm
                    </button>
                  )}
                  <RemoveButton entry={entry} onRemove={remove} />
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </section>
  );
}
