import { useEffect, useMemo, useRef } from "preact/hooks";
import { useDrawLog } from "./paint";
import {
  formatRowTime,
  localDayKey,
  noMatchesLine,
  rowAccessibleName,
  stepSelection,
  withDayHeadings,
  type HistoryRow,
} from "./rows";

export interface HistoryListProps {
  rows: readonly HistoryRow[];
  query: string;
  selectedId: number | null;
  showsOlder: boolean;
  now: number;
  onQuery: (query: string) => void;
  onSelect: (id: number) => void;
  onShowOlder: () => void;
}

export const k_search_label = "Search transcripts";

export function HistoryList(props: HistoryListProps) {
  const { rows, query, selectedId } = props;
  const rowElements = useRef(new Map<number, HTMLElement>());
  const focusAfterSelect = useRef<number | null>(null);
  const olderAsked = useDrawLog(rows.length);
  const tabbableId = rows.some((row) => row.id === selectedId) ? selectedId : (rows[0]?.id ?? null);

  useEffect(() => {
    const id = focusAfterSelect.current;
    if (id === null) return;
    focusAfterSelect.current = null;
    rowElements.current.get(id)?.focus();
  });

  const onKeyDown = (event: KeyboardEvent, index: number) => {
    const delta = event.key === "ArrowDown" ? 1 : event.key === "ArrowUp" ? -1 : 0;
    if (delta === 0) return;
    event.preventDefault();
    const next = rows[stepSelection(index, delta, rows.length)];
    if (next === undefined) return;
    focusAfterSelect.current = next.id;
    if (next.id === selectedId) rowElements.current.get(next.id)?.focus();
    else props.onSelect(next.id);
  };

  // The headings and times change only with the rows or the day: not on each
  // drawing of the window (a selection, the dictation's status).
  const today = localDayKey(props.now);
  const items = useMemo(
    () => withDayHeadings(rows, props.now).map((item) => ({ ...item, time: formatRowTime(item.row.timestamp) })),
    [rows, today],
  );
  return (
    <div class="vesk-history-list">
      <input
        class="vesk-history-search"
        type="search"
        name="search"
        aria-label={k_search_label}
        placeholder={k_search_label}
        value={query}
        onInput={(event) => props.onQuery((event.currentTarget as HTMLInputElement).value)}
      />
      {rows.length === 0 && query.trim() !== "" && <p class="vesk-history-nomatch font-mono">{noMatchesLine(query)}</p>}
      <div class="vesk-history-rows" role="list">
        {items.map(({ row, heading, time }, index) => (
          <div key={row.id} role="listitem" class="vesk-history-item">
            {heading !== null && <h3 class="vesk-history-day font-mono">{heading}</h3>}
            <button
              type="button"
              class={row.id === selectedId ? "k-row vesk-history-row is-selected" : "k-row vesk-history-row"}
              aria-current={row.id === selectedId ? "true" : undefined}
              aria-label={rowAccessibleName(row, time)}
              tabIndex={row.id === tabbableId ? 0 : -1}
              ref={(element) => {
                if (element) rowElements.current.set(row.id, element);
                else rowElements.current.delete(row.id);
              }}
              onClick={() => props.onSelect(row.id)}
              onKeyDown={(event) => onKeyDown(event, index)}
            >
              <span class="vesk-history-meta font-mono">
                <span class="vesk-history-time">{time}</span>
                {row.translationPair !== null && <span class="vesk-history-pair">{row.translationPair}</span>}
              </span>
              <span class="vesk-history-text italic">{row.text}</span>
            </button>
          </div>
        ))}
      </div>
      {props.showsOlder && (
        <button
          type="button"
          class="vesk-history-older"
          onClick={() => {
            olderAsked();
            props.onShowOlder();
          }}
        >
          Show older
        </button>
      )}
    </div>
  );
}
