// The Run and further-page handlers of the page: run store, connection status and history after every run.
import { useCallback, useLayoutEffect, useMemo, useRef, useSyncExternalStore } from "react";
import type { RunRecord } from "../history/history";
import type { ConnectionsModel } from "../connections/model";
import { runBlockedReason } from "../connections/status";
import { scanBindParameters, storedParams, type PageParam } from "../tabs/params";
import { runQuery } from "./runQuery";
import { RunStore } from "./runStore";

export const runStore = new RunStore(runQuery);

export interface RunTab {
  id: string;
  params: PageParam[];
}

/** The parameters of the statement run, in the tab's order. */
export function paramsForStatement(sql: string, params: PageParam[]): PageParam[] {
  const names = new Set(scanBindParameters(sql));
  return params.filter((p) => names.has(p.name));
}

export function useQueryRunner(model: ConnectionsModel, activeTab: RunTab | null, recordRun?: (record: RunRecord) => void) {
  const state = useSyncExternalStore(runStore.subscribe, () => runStore.forTab(activeTab?.id ?? null));
  // Tabs that are not shown count too: the tab bar marks each one that runs.
  const runningTabIds = useSyncExternalStore(runStore.subscribe, runStore.runningTabIds);
  const active = model.activeConnection;
  const blocked = runBlockedReason(active, model.activeStatus);

  // The handlers read the newest connection and tab when called, so they stay the same functions while the person
  // types: the results grid, which takes them, is not drawn again for a key in the editor.
  const latest = useRef({ model, activeTab, recordRun });
  useLayoutEffect(() => {
    latest.current = { model, activeTab, recordRun };
  });

  const run = useCallback(async (sql: string) => {
    const { model, activeTab, recordRun } = latest.current;
    const conn = model.activeConnection;
    if (runBlockedReason(conn, model.activeStatus) !== null || !conn || !activeTab) return;
    const params = paramsForStatement(sql, activeTab.params);
    const started = Date.now();
    const outcome = await runStore.run(activeTab.id, sql, params, conn.id);
    model.noteQueryOutcome(conn.id, outcome);
    recordRun?.({
      sql,
      params: storedParams(params),
      connectionId: conn.id,
      connectionName: conn.nickname,
      connectionKind: conn.kind ?? "fusion",
      durationMs: outcome.ok ? outcome.result!.durationMs : Date.now() - started,
      rowCount: outcome.ok ? outcome.result!.rowCount : null,
      error: outcome.ok ? null : outcome.message,
    });
  }, []);

  const loadMore = useCallback(() => {
    const { model, activeTab } = latest.current;
    if (runBlockedReason(model.activeConnection, model.activeStatus) !== null || !activeTab) return;
    void runStore.loadMore(activeTab.id).then((outcome) => {
      if (outcome) model.noteQueryOutcome(outcome.connectionId, outcome);
    });
  }, []);

  return useMemo(
    () => ({
      state,
      blocked,
      run,
      loadMore,
      runningTabIds,
      canExport: state.status === "success" && (state.result?.columns.length ?? 0) > 0 && blocked === null,
    }),
    [state, blocked, run, loadMore, runningTabIds],
  );
}
