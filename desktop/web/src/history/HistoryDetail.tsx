import { formatDetailDate, originalLabel, type HistoryRow } from "./rows";

export interface HistoryDetailProps {
  row: HistoryRow;
  onCopy: (text: string) => void;
  onRewrite: (text: string) => void;
  onPaste: (text: string) => void;
  onDelete: (id: number) => void;
}

export function HistoryDetail({ row, onCopy, onRewrite, onPaste, onDelete }: HistoryDetailProps) {
  const pair = row.translationPair;
  return (
    <article class="vesk-history-detail">
      <p class="vesk-detail-date font-mono">
        {formatDetailDate(row.timestamp)}
        {pair !== null && ` · ${pair}`}
      </p>
      <blockquote class="vesk-detail-text italic">{`“${row.text}”`}</blockquote>
      {pair !== null && row.original !== null && row.original !== "" && (
        <section class="vesk-detail-original">
          <h4 class="vesk-detail-original-label font-mono">{originalLabel(pair)}</h4>
          <p class="vesk-detail-original-text">{row.original}</p>
        </section>
      )}
      <div class="vesk-detail-actions">
        <button type="button" class="vesk-btn" onClick={() => onCopy(row.text)}>
          Copy
        </button>
        <button type="button" class="vesk-btn" onClick={() => onRewrite(row.text)}>
          Rewrite
        </button>
        <button type="button" class="vesk-btn" onClick={() => onPaste(row.text)}>
          Paste
        </button>
        <span class="vesk-detail-spacer" />
        <button type="button" class="vesk-btn vesk-btn-muted" onClick={() => onDelete(row.id)}>
          Delete
        </button>
      </div>
    </article>
  );
}
