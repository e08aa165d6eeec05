// The run state of every tab that has run something. Each run carries a token: an answer or a further page that
// belongs to an older run of the tab never overwrites or extends the newer one.
import { failureText } from "../lib/failure";
import { Observable } from "../lib/store";
import type { PageParam } from "../tabs/params";
import type { QueryCall } from "./runQuery";
import type { QueryResult, RanQuery, RunOutcome } from "./types";

export interface RunState {
  status: "idle" | "running" | "success" | "error";
  result: QueryResult | null;
  error: string | null;
  hasMore: boolean;
  loadingMore: boolean;
  loadMoreError: string | null;
  ranQuery: RanQuery | null;
}

export const IDLE: RunState = {
  status: "idle", result: null, error: null, hasMore: false, loadingMore: false, loadMoreError: null, ranQuery: null,
};

interface Entry extends RunState {
  token: number;
}

export class RunStore extends Observable {
  private states = new Map<string, Entry>();
  private seq = 0;
  private version = 0;
  private running = { version: 0, ids: new Set<string>() };

  constructor(private query: QueryCall) {
    super();
  }

  private put(tabId: string, entry: Entry | null) {
    if (entry) this.states.set(tabId, entry);
    else this.states.delete(tabId);
    this.version++;
    this.notify();
  }

  /** Merges into the tab's newest state, only while it still belongs to the given run. */
  private merge(tabId: string, token: number, patch: (e: Entry) => Partial<RunState>): boolean {
    const e = this.states.get(tabId);
    if (!e || e.token !== token) return false;
    this.put(tabId, { ...e, ...patch(e) });
    return true;
  }

  forTab(tabId: string | null): RunState {
    return (tabId && this.states.get(tabId)) || IDLE;
  }

  /** The tabs whose run is running; the same set until that changes, so that it can be a store snapshot. */
  runningTabIds = (): Set<string> => {
    if (this.running.version !== this.version) {
      const ids = [...this.states].filter(([, e]) => e.status === "running").map(([id]) => id);
      const same = ids.length === this.running.ids.size && ids.every((id) => this.running.ids.has(id));
      this.running = { version: this.version, ids: same ? this.running.ids : new Set(ids) };
    }
    return this.running.ids;
  };

  async run(tabId: string, sql: string, params: PageParam[], connectionId: string): Promise<RunOutcome> {
    const token = ++this.seq;
    const prev = this.states.get(tabId) ?? { ...IDLE, token };
    this.put(tabId, { ...prev, token, status: "running", error: null, loadMoreError: null, hasMore: false, loadingMore: false });
    try {
      const result = await this.query(sql, params, { connectionId });
      this.merge(tabId, token, () => ({
        status: "success",
        result,
        hasMore: result.maxRows > 0 && result.rows.length >= result.maxRows,
        ranQuery: { sql, params, connectionId },
      }));
      return { ok: true, connectionId, result };
    } catch (e) {
      const message = failureText(e);
      this.merge(tabId, token, () => ({ status: "error", error: message }));
      return { ok: false, connectionId, message };
    }
  }

  async loadMore(tabId: string): Promise<RunOutcome | null> {
    const e = this.states.get(tabId);
    if (!e || !e.result || !e.ranQuery || !e.hasMore || e.loadingMore) return null;
    const { token, ranQuery } = e;
    this.put(tabId, { ...e, loadingMore: true, loadMoreError: null });
    try {
      const page = await this.query(ranQuery.sql, ranQuery.params, {
        connectionId: ranQuery.connectionId,
        offset: e.result.rows.length,
        pageSize: e.result.maxRows,
      });
      this.merge(tabId, token, (cur) => {
        const r = cur.result!;
        const rows = [...r.rows, ...page.rows];
        return {
          result: { ...r, rows, rowCount: rows.length, durationMs: page.durationMs },
          hasMore: r.maxRows > 0 && page.rows.length >= r.maxRows,
          loadingMore: false,
        };
      });
      return { ok: true, connectionId: ranQuery.connectionId };
    } catch (err) {
      const message = failureText(err);
      this.merge(tabId, token, () => ({ loadMoreError: message, loadingMore: false }));
      return { ok: false, connectionId: ranQuery.connectionId, message };
    }
  }

  /** Keeps the states of these tabs only. */
  retain(tabIds: Iterable<string>) {
    const keep = new Set(tabIds);
    for (const id of [...this.states.keys()]) if (!keep.has(id)) this.put(id, null);
  }
}
