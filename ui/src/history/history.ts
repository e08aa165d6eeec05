// The query history as the back end keeps it: the page's store of the last answered list, its filter and labels.
import { commandsOver, type Invoke, type Send } from "../lib/commands";
import { Store } from "../lib/store";
import type { QueryParam } from "../tabs/params";

export interface HistoryEntry {
  id: string;
  sql: string;
  params: QueryParam[];
  connectionId: string;
  connectionName: string;
  connectionKind: string;
  ranAt: number;
  firstRanAt: number;
  runs: number;
  durationMs: number;
  rowCount: number | null;
  error: string | null;
  pinned: boolean;
}

/** A finished run as the page records it. */
export interface RunRecord {
  sql: string;
  params: QueryParam[];
  connectionId: string;
  connectionName: string;
  connectionKind: string;
  durationMs: number;
  rowCount: number | null;
  error: string | null;
}

export type Scope = "all" | "pinned" | "failed";

export function filterHistory(entries: HistoryEntry[], scope: Scope, search: string): HistoryEntry[] {
  const words = search.toLowerCase().split(/\s+/).filter((w) => w !== "");
  return entries.filter((e) => {
    if (scope === "pinned" && !e.pinned) return false;
    if (scope === "failed" && e.error === null) return false;
    if (words.length === 0) return true;
    const hay = `${e.sql} ${e.connectionName}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

/** The SQL on one line: comments and runs of whitespace become one blank. */
export function oneLineSql(sql: string): string {
  return sql
    .replace(/--[^\n]*/g, " ")
    .replace(/\/\*[\s\S]*?(\*\/|$)/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}

export function resultLabel(e: Pick<HistoryEntry, "error" | "rowCount">, pageSize: number): string {
  if (e.error !== null) return "Failed";
  if (e.rowCount === null) return "No result set";
  if (e.rowCount === 0) return "No rows";
  if (e.rowCount >= pageSize) return `${e.rowCount}+ rows`;
  if (e.rowCount === 1) return "1 row";
  return `${e.rowCount} rows`;
}

export function durationLabel(ms: number): string {
  return ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(1)} s`;
}

export function ageLabel(ranAt: number, now: number, shortDate: (ms: number) => string = localShortDate): string {
  const seconds = Math.max(0, Math.round((now - ranAt) / 1000));
  if (seconds < 45) return "just now";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return hours === 1 ? "1 hour ago" : `${hours} hours ago`;
  const days = Math.round(hours / 24);
  if (days < 7) return days === 1 ? "yesterday" : `${days} days ago`;
  return shortDate(ranAt);
}

const localShortDate = (ms: number) => new Date(ms).toLocaleDateString(undefined, { dateStyle: "short" });

/** The row's tooltip: the SQL, then when, where and how often it ran, then a failure. */
export function entryTooltip(e: HistoryEntry, localDateTime: (ms: number) => string = (ms) => new Date(ms).toLocaleString()): string {
  let text = `${e.sql}\n\n${localDateTime(e.ranAt)} · ${e.connectionName}`;
  if (e.runs > 1) text += ` · run ${e.runs} times`;
  if (e.error !== null) text += `\n\n${e.error}`;
  return text;
}

export interface HistorySnapshot {
  entries: HistoryEntry[];
  loading: boolean;
}

/** The page's history: the list the back end last answered; each change command's answer replaces it. */
export class HistoryStore extends Store<HistorySnapshot> {
  private started = false;
  private changed = false;

  private readonly call: Invoke;

  constructor(send: Send) {
    super({ entries: [], loading: true });
    this.call = commandsOver(send);
  }

  /** Asks for the list once. */
  start(): Promise<void> {
    if (this.started) return Promise.resolve();
    this.started = true;
    return this.call("history_list", {}).then(
      // A change answered first holds the newer list.
      (list) => this.publish({ entries: this.changed ? this.snap.entries : list, loading: false }),
      (e) => {
        console.warn("[history] failed to load", e);
        this.publish({ ...this.snap, loading: false });
      },
    );
  }

  private change(operation: string, request: () => Promise<HistoryEntry[]>): Promise<void> {
    return request().then(
      (list) => {
        this.changed = true;
        this.publish({ ...this.snap, entries: list });
      },
      (e) => console.warn(`[history] ${operation} failed`, e),
    );
  }

  record = (record: RunRecord) => this.change("record", () => this.call("history_record", { record }));
  setPinned = (id: string, pinned: boolean) => this.change("pin", () => this.call("history_set_pinned", { id, pinned }));
  remove = (id: string) => this.change("delete", () => this.call("history_delete", { id }));
  clear = () => this.change("clear", () => this.call("history_clear", {}));
}
