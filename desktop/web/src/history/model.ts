import type { SyncSummary } from "../core/catalogue";
import { commandName, type Core } from "../core/channel";
import type { Scheduler, TimerHandle } from "../main/scheduler";
import {
  dictationsWord,
  filterRows,
  historyLimit,
  k_page_size,
  offersOlder,
  reconcileSelection,
  toRow,
  type HistoryRow,
} from "./rows";

export const k_toast_ms = 10_000;
export const k_clear_cooldown_ms = 1_000;
export const k_sync_every_ms = 60_000;
export const k_deleted = "Deleted";

export type FetchKind = "load" | "refresh";

export type HistoryCore = Pick<Core, "invoke">;

export interface HistoryModelOptions {
  core: HistoryCore;
  scheduler: Scheduler;
  logError: (message: string) => void;
  /** Where a failed sync is reported; the error log when not given. */
  logWarn?: (message: string) => void;
}

/**
 * What a failure text is "of": the part before its first ": ", digits replaced by "#",
 * so "server busy, next sync in 12 s" and "... in 3 s" are one kind.
 */
export function syncFailureKind(text: string): string {
  const end = text.indexOf(": ");
  return (end < 0 ? text : text.slice(0, end)).replace(/[0-9]+/g, "#");
}

/**
 * The history screen's state without any user interface: the loaded rows, search,
 * paging, selection, the staged delete with its undo toast and the sync loop.
 * Views subscribe with `subscribe` and read the getters after each change.
 */
export class HistoryModel {
  private readonly core: HistoryCore;
  private readonly scheduler: Scheduler;
  private readonly logError: (message: string) => void;
  private readonly logWarn: (message: string) => void;
  // The kind of the last failed sync that was logged; a sync every minute while
  // offline logs its failure once, not every minute.
  private lastSyncFailure: string | null = null;
  private syncInFlight = false;
  private readonly listeners = new Set<() => void>();

  private allRows: readonly HistoryRow[] = [];
  // Each window drawing reads these: worked out again only when what they come from changed.
  private visible: { from: readonly HistoryRow[]; query: string; rows: readonly HistoryRow[] } | null = null;
  private selectedRow: { from: readonly HistoryRow[]; id: number | null; row: HistoryRow | null } | null = null;
  private queryText = "";
  private pageCount = 1;
  private selectedId: number | null = null;
  // What the rows shown were asked for: the trimmed query and the limit.
  private fetchedFor = `\n${k_page_size}`;
  private toastText: string | null = null;
  private toastTimer: TimerHandle | undefined;
  private cooldown = false;
  private cooldownTimer: TimerHandle | undefined;
  private confirmCount: number | null = null;
  private syncTimer: TimerHandle | undefined;
  private fetchStarted = 0;
  private fetchApplied = 0;
  private disposed = false;

  constructor(options: HistoryModelOptions) {
    this.core = options.core;
    this.scheduler = options.scheduler;
    this.logError = options.logError;
    this.logWarn = options.logWarn ?? options.logError;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get rows(): readonly HistoryRow[] {
    return this.allRows;
  }
  get query(): string {
    return this.queryText;
  }
  get page(): number {
    return this.pageCount;
  }
  get limit(): number {
    return historyLimit(this.queryText, this.pageCount);
  }
  /** The loaded rows the query keeps; the same list until the rows or the query change. */
  get visibleRows(): readonly HistoryRow[] {
    const kept = this.visible;
    if (kept !== null && kept.from === this.allRows && kept.query === this.queryText) return kept.rows;
    const rows = filterRows(this.allRows, this.queryText);
    this.visible = { from: this.allRows, query: this.queryText, rows };
    return rows;
  }
  get selected(): HistoryRow | null {
    const kept = this.selectedRow;
    if (kept !== null && kept.from === this.allRows && kept.id === this.selectedId) return kept.row;
    const row = this.allRows.find((candidate) => candidate.id === this.selectedId) ?? null;
    this.selectedRow = { from: this.allRows, id: this.selectedId, row };
    return row;
  }
  get selectedRowId(): number | null {
    return this.selectedId;
  }
  get showsOlder(): boolean {
    return offersOlder(this.queryText, this.allRows.length, this.limit);
  }
  get toast(): string | null {
    return this.toastText;
  }
  /** "Clear history…" is offered with more than one loaded row. */
  get offersClear(): boolean {
    return this.allRows.length > 1;
  }
  get clearCoolingDown(): boolean {
    return this.cooldown;
  }
  /** The number shown in the open clear-all confirmation, or null while it is closed. */
  get clearConfirmation(): number | null {
    return this.confirmCount;
  }

  /** Fetches the history with the limit in force when the call is made; the newest answer wins. */
  async load(kind: FetchKind = "load"): Promise<void> {
    const ticket = ++this.fetchStarted;
    let rows: HistoryRow[];
    try {
      const query = this.queryText.trim();
      const answer = await this.core.invoke("getHistory", query === "" ? { limit: this.limit } : { limit: this.limit, query });
      // An answer that is no list is a failure like any other: the old rows stay.
      if (!Array.isArray(answer)) throw new TypeError(`${commandName("getHistory")} answered ${JSON.stringify(answer)}`);
      rows = answer.map(toRow);
    } catch (error) {
      if (!this.disposed) {
        const step = kind === "refresh" ? `${commandName("getHistory")} refresh` : commandName("getHistory");
        this.logError(`[ui] ${step} failed: ${String(error)}`);
      }
      return;
    }
    // An answer to an older call than the one already shown would bring back stale rows.
    if (this.disposed || ticket < this.fetchApplied) return;
    this.fetchApplied = ticket;
    this.allRows = rows;
    this.changed();
  }

  setQuery(query: string): void {
    if (query === this.queryText) return;
    this.queryText = query;
    this.fetchMayHaveChanged();
    this.changed();
  }

  showOlder(): void {
    this.pageCount += 1;
    this.fetchMayHaveChanged();
    this.changed();
  }

  select(id: number): void {
    if (id === this.selectedId) return;
    this.selectedId = id;
    this.changed();
  }

  /** Empties the list (the account's data is gone). */
  clearRows(): void {
    this.allRows = [];
    this.changed();
  }

  async deleteEntry(id: number): Promise<void> {
    try {
      await this.core.invoke("deleteHistoryEntry", { id });
    } catch (error) {
      if (!this.disposed) this.logError(`[ui] ${commandName("deleteHistoryEntry")} failed: ${String(error)}`);
      return;
    }
    if (this.disposed) return;
    this.allRows = this.allRows.filter((row) => row.id !== id);
    this.showToast(k_deleted);
  }

  /** Opens the clear-all confirmation with the core's count of live rows. */
  async askClear(): Promise<void> {
    let count: number;
    try {
      const answer = await this.core.invoke("historyCount");
      count = typeof answer === "number" ? answer : this.allRows.length;
    } catch {
      count = this.allRows.length;
    }
    if (this.disposed) return;
    this.confirmCount = count;
    this.changed();
  }

  cancelClear(): void {
    if (this.confirmCount === null) return;
    this.confirmCount = null;
    this.changed();
  }

  async confirmClear(): Promise<void> {
    const shown = this.confirmCount ?? this.allRows.length;
    this.confirmCount = null;
    this.changed();
    let answer: unknown;
    try {
      answer = await this.core.invoke("clearHistory");
    } catch (error) {
      if (!this.disposed) this.logError(`[ui] ${commandName("clearHistory")} failed: ${String(error)}`);
      return;
    }
    if (this.disposed) return;
    const count = typeof answer === "number" ? answer : shown;
    this.allRows = [];
    this.showToast(`${k_deleted} ${count} ${dictationsWord(count)}`);
  }

  /** Ends the toast, asks the core to bring back the staged rows and fetches them in any case. */
  async undo(): Promise<void> {
    this.endToast();
    try {
      await this.core.invoke("undoHistoryDelete");
    } catch (error) {
      if (!this.disposed) this.logError(`[ui] ${commandName("undoHistoryDelete")} failed: ${String(error)}`);
    }
    if (!this.disposed) await this.load();
  }

  /** One sync now, then one every 60 seconds until `dispose`. */
  startSync(): void {
    if (this.syncTimer !== undefined || this.disposed) return;
    void this.syncOnce();
    this.syncTimer = this.scheduler.every(k_sync_every_ms, () => void this.syncOnce());
  }

  /** One pass at a time: a pass that outlasts the period (a slow service) is not joined by a second. */
  async syncOnce(): Promise<void> {
    if (this.syncInFlight) return;
    this.syncInFlight = true;
    try {
      await this.syncPass();
    } finally {
      this.syncInFlight = false;
    }
  }

  private async syncPass(): Promise<void> {
    let summary: SyncSummary | null;
    try {
      summary = await this.core.invoke("syncSnippets");
    } catch (error) {
      const kind = syncFailureKind(String(error));
      if (!this.disposed && kind !== this.lastSyncFailure) {
        this.logWarn(`[ui] ${commandName("syncSnippets")} failed: ${String(error)}`);
      }
      this.lastSyncFailure = kind;
      return;
    }
    this.lastSyncFailure = null;
    if (this.disposed) return;
    if (summary?.skipped === true) return;
    if (Number(summary?.pushed ?? 0) === 0 && Number(summary?.pulled ?? 0) === 0) return;
    await this.load();
  }

  /** Stops every timer; answers that arrive later are dropped. */
  dispose(): void {
    this.disposed = true;
    this.scheduler.cancel(this.syncTimer);
    this.scheduler.cancel(this.toastTimer);
    this.scheduler.cancel(this.cooldownTimer);
    this.syncTimer = this.toastTimer = this.cooldownTimer = undefined;
    this.listeners.clear();
  }

  // The core searches, so another query or page is another fetch; meanwhile
  // the rows already loaded are filtered in place.
  private fetchMayHaveChanged(): void {
    const wanted = `${this.queryText.trim()}\n${this.limit}`;
    if (wanted === this.fetchedFor) return;
    this.fetchedFor = wanted;
    void this.load();
  }

  private showToast(message: string): void {
    this.scheduler.cancel(this.toastTimer);
    this.toastText = message;
    this.toastTimer = this.scheduler.after(k_toast_ms, () => this.endToast());
    this.changed();
  }

  private endToast(): void {
    if (this.toastText === null) return;
    this.scheduler.cancel(this.toastTimer);
    this.toastTimer = undefined;
    this.toastText = null;
    this.cooldown = true;
    this.scheduler.cancel(this.cooldownTimer);
    this.cooldownTimer = this.scheduler.after(k_clear_cooldown_ms, () => {
      this.cooldownTimer = undefined;
      this.cooldown = false;
      this.changed();
    });
    this.changed();
  }

  private changed(): void {
    const next = reconcileSelection(this.visibleRows, this.selectedId);
    this.selectedId = next;
    for (const listener of [...this.listeners]) listener();
  }
}
