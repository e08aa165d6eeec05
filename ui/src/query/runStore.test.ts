import { describe, expect, it } from "vitest";
import { RunStore } from "./runStore";
import type { RunOptions } from "./runQuery";
import type { QueryResult } from "./types";
import type { PageParam } from "../tabs/params";

const page = (n: number, from = 0, maxRows = 20): QueryResult => ({
  columns: ["N"],
  columnMeta: [],
  rows: Array.from({ length: n }, (_, i) => ({ N: String(from + i + 1) })),
  rowCount: n,
  maxRows,
  durationMs: 5,
});

/** A query call whose answers the test releases one by one, in any order. */
function pending() {
  const calls: { sql: string; options: RunOptions; resolve(r: QueryResult): void; reject(e: unknown): void }[] = [];
  const query = (sql: string, _p: PageParam[], options: RunOptions) =>
    new Promise<QueryResult>((resolve, reject) => calls.push({ sql, options, resolve, reject }));
  return { store: new RunStore(query), calls };
}

describe("a run and its pages", () => {
  it.each([
    ["a short first page ends paging", 7, false],
    ["a full first page may have more", 20, true],
  ])("%s", async (_l, n, more) => {
    const { store, calls } = pending();
    const run = store.run("t", "select", [], "c");
    expect(store.forTab("t").status).toBe("running");
    expect([...store.runningTabIds()]).toEqual(["t"]);
    calls[0].resolve(page(n));
    expect(await run).toMatchObject({ ok: true, connectionId: "c" });
    expect(store.forTab("t")).toMatchObject({ status: "success", hasMore: more, ranQuery: { sql: "select", connectionId: "c" } });
    expect(calls[0].options).toEqual({ connectionId: "c" });
  });

  it("asks for further pages at the loaded offset until a short page", async () => {
    const { store, calls } = pending();
    const run = store.run("t", "select", [], "c");
    calls[0].resolve(page(20));
    await run;
    const more = store.loadMore("t");
    expect(store.forTab("t").loadingMore).toBe(true);
    expect(await store.loadMore("t")).toBeNull(); // one request at a time
    expect(calls[1].options).toEqual({ connectionId: "c", offset: 20, pageSize: 20 });
    calls[1].resolve(page(0, 20));
    expect(await more).toEqual({ ok: true, connectionId: "c" });
    expect(store.forTab("t")).toMatchObject({ hasMore: false, loadingMore: false, result: { rowCount: 20 } });
    expect(await store.loadMore("t")).toBeNull();
  });

  it("keeps the loaded rows when a further page fails", async () => {
    const { store, calls } = pending();
    const run = store.run("t", "q", [], "c");
    calls[0].resolve(page(20));
    await run;
    const more = store.loadMore("t");
    calls[1].reject(new Error("Request failed: reset"));
    expect(await more).toEqual({ ok: false, connectionId: "c", message: "Request failed: reset" });
    expect(store.forTab("t")).toMatchObject({
      status: "success", hasMore: true, loadingMore: false, loadMoreError: "Request failed: reset", result: { rowCount: 20 },
    });
  });

  it("keeps the earlier result beside a failure", async () => {
    const { store, calls } = pending();
    const first = store.run("t", "q", [], "c");
    calls[0].resolve(page(3));
    await first;
    const second = store.run("t", "bad", [], "c");
    calls[1].reject("ORA-00942: table or view does not exist");
    expect(await second).toEqual({ ok: false, connectionId: "c", message: "ORA-00942: table or view does not exist" });
    expect(store.forTab("t")).toMatchObject({ status: "error", error: "ORA-00942: table or view does not exist", result: { rowCount: 3 } });
  });

  it("does not page a result without a page size", async () => {
    const { store, calls } = pending();
    const run = store.run("t", "begin null; end;", [], "c");
    calls[0].resolve({ ...page(0), columns: [], maxRows: 0 });
    await run;
    expect(store.forTab("t").hasMore).toBe(false);
  });
});

describe("out-of-order answers", () => {
  it("an older run's answer arriving last does not overwrite the newer run", async () => {
    const { store, calls } = pending();
    const older = store.run("t", "old", [], "c");
    const newer = store.run("t", "new", [], "c");
    calls[1].resolve(page(2));
    await newer;
    calls[0].resolve(page(9));
    expect(await older).toMatchObject({ ok: true }); // still answered to its caller (history, status)
    expect(store.forTab("t")).toMatchObject({ status: "success", ranQuery: { sql: "new" }, result: { rowCount: 2 } });
  });

  it("an older run's failure does not mark the newer run failed", async () => {
    const { store, calls } = pending();
    const older = store.run("t", "old", [], "c");
    const newer = store.run("t", "new", [], "c");
    calls[0].reject("Request failed: x");
    await older;
    expect(store.forTab("t").status).toBe("running");
    calls[1].resolve(page(1));
    await newer;
    expect(store.forTab("t")).toMatchObject({ status: "success", error: null });
  });

  it("a further page of an older run does not extend the newer run", async () => {
    const { store, calls } = pending();
    const first = store.run("t", "old", [], "c");
    calls[0].resolve(page(20));
    await first;
    const more = store.loadMore("t");
    const second = store.run("t", "new", [], "c");
    calls[2].resolve(page(20, 100));
    await second;
    calls[1].resolve(page(20, 20));
    await more;
    const s = store.forTab("t");
    expect(s.result!.rows).toHaveLength(20);
    expect(s.result!.rows[0]).toEqual({ N: "101" });
    expect(s.loadingMore).toBe(false);
  });

  it("tabs run side by side, each answer merged into the newest state", async () => {
    const { store, calls } = pending();
    const a = store.run("a", "qa", [], "c");
    const b = store.run("b", "qb", [], "c");
    calls[1].resolve(page(1));
    calls[0].resolve(page(2));
    await Promise.all([a, b]);
    expect(store.forTab("a").result!.rowCount).toBe(2);
    expect(store.forTab("b").result!.rowCount).toBe(1);
  });

  it("drops the answer for a closed tab but still answers the outcome", async () => {
    const { store, calls } = pending();
    const run = store.run("t", "q", [], "c");
    store.retain(["other"]);
    calls[0].resolve(page(1));
    expect(await run).toMatchObject({ ok: true });
    expect(store.forTab("t").status).toBe("idle");
  });
});
