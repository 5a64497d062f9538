import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { logError } from "../log";
import {
  fetchParticipants,
  forgetAllParticipants,
  forgetParticipant,
  mergeParticipants,
  renameParticipant,
  undoVoices,
  type Participant,
  type Participants,
} from "./data";
import { isFeatureAbsent } from "./model";

const formatSeen = (ms: number) => new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", year: "numeric" }).format(ms);

/** "last 3 Dec 2026 · 4 meetings · still learning" */
export function participantLine(person: Participant, format: (ms: number) => string = formatSeen): string {
  const meetings = `${person.meetings} ${person.meetings === 1 ? "meeting" : "meetings"}`;
  const seen = person.last_seen_ms === null ? "" : `last ${format(person.last_seen_ms)} · `;
  return `${seen}${meetings}${person.learning ? " · still learning" : ""}`;
}

type Asking = { kind: "merge"; id: string; other: string } | { kind: "forget"; id: string } | null;

/** The people the service learnt to recognise across meetings: rename, merge, forget, undo. */
export function PastParticipantsCard() {
  const core = useCore();
  const [list, setList] = useState<Participants | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [merging, setMerging] = useState<string | null>(null);
  const [asking, setAsking] = useState<Asking>(null);
  const [forgettingAll, setForgettingAll] = useState(false);
  const mounted = useRef(true);

  const read = async () => {
    try {
      const answer = await fetchParticipants(core);
      if (mounted.current) setList(answer);
    } catch (error) {
      if (!isFeatureAbsent(error)) logError(`[voices] list failed: ${String(error)}`);
    }
  };

  const edit = async (change: () => Promise<unknown>) => {
    setRenaming(null);
    setMerging(null);
    setAsking(null);
    setForgettingAll(false);
    try {
      await change();
    } catch (error) {
      logError(`[voices] edit failed: ${String(error)}`);
    }
    await read();
  };

  useEffect(() => {
    mounted.current = true;
    void read();
    return () => {
      mounted.current = false;
    };
  }, []);

  if (list === null) return null;
  const { people, undo } = list;
  const nameOf = (id: string) => people.find((person) => person.id === id)?.name ?? "";

  const saveRename = () => {
    if (renaming === null || renaming.name.trim() === "") return;
    const { id, name } = renaming;
    void edit(() => renameParticipant(core, id, name.trim()));
  };

  return (
    <section class="vesk-settings-card mt" aria-label="Past meeting participants">
      <h3 class="vesk-card-heading">Past meeting participants</h3>
      <p class="vesk-card-note">
        When you name someone in a meeting, Vesk remembers how they sound, for your account only, so it can recognise them in
        later meetings and suggest their name. Only you see this list.
      </p>
      {people.length === 0 && <p class="vesk-setting-description">No participants yet.</p>}
      <ul class="mt-participants">
        {people.map((person) => (
          <li key={person.id} class="mt-participant">
            <div class="vesk-setting-row">
              <div class="vesk-setting-text">
                {renaming?.id === person.id ? (
                  <input
                    type="text"
                    class="mt-search"
                    aria-label={`New name for ${person.name}`}
                    value={renaming.name}
                    autoFocus
                    onInput={(event) => setRenaming({ id: person.id, name: event.currentTarget.value })}
                    onKeyDown={(event) => {
                      if (event.key === "Enter") saveRename();
                      else if (event.key === "Escape") setRenaming(null);
                      else return;
                      // Handled here, so the settings screen does not close on Escape.
                      event.preventDefault();
                      event.stopPropagation();
                    }}
                  />
                ) : (
                  <div class="vesk-setting-label">{person.name}</div>
                )}
                <div class="vesk-setting-description">{participantLine(person)}</div>
              </div>
              <div class="vesk-setting-control mt-participant-actions">
                {renaming?.id === person.id ? (
                  <button type="button" class="vesk-btn" disabled={renaming.name.trim() === ""} onClick={saveRename}>
                    Save
                  </button>
                ) : (
                  <button type="button" class="vesk-btn" onClick={() => setRenaming({ id: person.id, name: person.name })}>
                    Rename
                  </button>
                )}
                {people.length > 1 &&
                  (merging === person.id ? (
                    <select
                      class="mt-lang"
                      aria-label={`Merge ${person.name} with`}
                      value=""
                      onChange={(event) => setAsking({ kind: "merge", id: person.id, other: event.currentTarget.value })}
                    >
                      <option value="" disabled>
                        Same person as…
                      </option>
                      {people
                        .filter((other) => other.id !== person.id)
                        .map((other) => (
                          <option key={other.id} value={other.id}>
                            {other.name}
                          </option>
                        ))}
                    </select>
                  ) : (
                    <button type="button" class="vesk-btn" onClick={() => setMerging(person.id)}>
                      Merge
                    </button>
                  ))}
                <button
                  type="button"
                  class="vesk-btn"
                  aria-label={`Forget ${person.name}`}
                  onClick={() => setAsking({ kind: "forget", id: person.id })}
                >
                  Forget
                </button>
              </div>
            </div>
            {asking?.id === person.id && (
              <div class="mt-participant-ask" role="group">
                {asking.kind === "merge" ? (
                  <button
                    type="button"
                    class="vesk-btn"
                    onClick={() =>
                      void edit(() => mergeParticipants(core, person.id, asking.other))
                    }
                  >
                    {`Yes, ${person.name} and ${nameOf(asking.other)} are the same person`}
                  </button>
                ) : (
                  <button type="button" class="vesk-btn" onClick={() => void edit(() => forgetParticipant(core, person.id))}>
                    {`Yes, forget ${person.name}`}
                  </button>
                )}
                <button
                  type="button"
                  class="vesk-btn vesk-btn-muted"
                  onClick={() => {
                    setAsking(null);
                    setMerging(null);
                  }}
                >
                  Cancel
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
      <div class="mt-participant-ask">
        <button type="button" class="vesk-btn" onClick={() => void edit(() => undoVoices(core))}>
          {undo === null || undo.name === "" ? "Undo the last update" : `Undo the last update (${undo.name})`}
        </button>
        {people.length > 0 &&
          (forgettingAll ? (
            <button type="button" class="vesk-btn" onClick={() => void edit(() => forgetAllParticipants(core))}>
              Yes, forget all participants
            </button>
          ) : (
            <button type="button" class="vesk-btn vesk-btn-muted" onClick={() => setForgettingAll(true)}>
              Forget all
            </button>
          ))}
      </div>
    </section>
  );
}
