import { afterEach, describe, expect, it, vi } from "vitest";
import {
  ageLabel, durationLabel, entryTooltip, filterHistory, HistoryStore, oneLineSql, resultLabel, type HistoryEntry,
} from "./history";

afterEach(() => vi.restoreAllMocks());

const entry = (over: Partial<HistoryEntry>): HistoryEntry => ({
  id: "h1", sql: "select 1 from dual", params: [], connectionId: "c1", connectionName: "Prod", connectionKind: "fusion",
  ranAt: 0, firstRanAt: 0, runs: 1, durationMs: 10, rowCount: 1, error: null, pinned: false, ...over,
});

describe("history labels", () => {
  it.each<[number | null, string | null, string]>([
    [20, null, "20+ rows"],
    [21, null, "21+ rows"],
    [19, null, "19 rows"],
    [1, null, "1 row"],
    [0, null, "No rows"],
    [null, null, "No result set"],
    [20, "ORA-00942", "Failed"],
    [null, "ORA-00942", "Failed"],
  ])("rowCount %s, error %s with page size 20: %s", (rowCount, error, want) => {
    expect(resultLabel({ rowCount, error }, 20)).toBe(want);
  });

  it.each([[0, "0 ms"], [999, "999 ms"], [1000, "1.0 s"], [1500, "1.5 s"], [61_240, "61.2 s"]])("duration %d ms: %s", (ms, want) =>
    expect(durationLabel(ms)).toBe(want),
  );

  const S = 1000, MIN = 60 * S, H = 60 * MIN, D = 24 * H;
  it.each<[string, number, string]>([
    ["in the future", -5 * S, "just now"],
    ["44 s", 44 * S, "just now"],
    ["44.4 s rounds down", 44_400, "just now"],
    ["44.5 s rounds up", 44_500, "1 min ago"],
    ["45 s", 45 * S, "1 min ago"],
    ["59 min", 59 * MIN, "59 min ago"],
    ["59 min 29 s", 59 * MIN + 29 * S, "59 min ago"],
    ["59 min 30 s", 59 * MIN + 30 * S, "1 hour ago"],
    ["90 min", 90 * MIN, "2 hours ago"],
    ["23 h", 23 * H, "23 hours ago"],
    ["23 h 30 min", 23 * H + 30 * MIN, "yesterday"],
    ["30 h", 30 * H, "yesterday"],
    ["36 h", 36 * H, "2 days ago"],
    ["6 days", 6 * D, "6 days ago"],
    ["7 days", 7 * D, "date"],
  ])("%s old: %s", (_, age, want) => {
    const now = 1_800_000_000_000;
    expect(ageLabel(now - age, now, () => "date")).toBe(want);
  });

  it.each([
    ["select a -- note\nfrom t", "select a from t"],
    ["select /* a\nb */ a\n\n  from\tt  ", "select a from t"],
    ["select a /* open to the end", "select a"],
  ])("one-line SQL of %j", (sql, want) => expect(oneLineSql(sql)).toBe(want));

  it("tooltip: SQL, when and where, runs, and the failure", () => {
    const e = entry({ sql: "select x", runs: 3, error: "ORA-1", connectionName: "Dev" });
    expect(entryTooltip(e, () => "5/3/2026, 10:00")).toBe("select x\n\n5/3/2026, 10:00 · Dev · run 3 times\n\nORA-1");
    expect(entryTooltip(entry({ sql: "select y" }), () => "t")).toBe("select y\n\nt · Prod");
  });
});

describe("history filter", () => {
  const list = [
    entry({ id: "a", sql: "SELECT * FROM ap_invoices_all", connectionName: "Prod", pinned: true }),
    entry({ id: "b", sql: "select * from hz_parties", connectionName: "Test", error: "ORA-00942" }),
    entry({ id: "c", sql: "select invoice_num from ap_invoices_all", connectionName: "Test" }),
  ];
  it.each<[string, "all" | "pinned" | "failed", string, string[]]>([
    ["everything", "all", "", ["a", "b", "c"]],
    ["blank search", "all", "   ", ["a", "b", "c"]],
    ["two words, both needed, any case", "all", "AP_INVOICES test", ["c"]],
    ["a word of the connection name", "all", "prod", ["a"]],
    ["a word found nowhere", "all", "invoices zzz", []],
    ["pinned", "pinned", "", ["a"]],
    ["failed", "failed", "", ["b"]],
    ["failed and searched", "failed", "invoices", []],
  ])("%s", (_, scope, search, ids) => expect(filterHistory(list, scope, search).map((e) => e.id)).toEqual(ids));
});

describe("history store", () => {
  function store(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
    const calls: string[] = [];
    const s = new HistoryStore(async (name, args) => {
      calls.push(name);
      return answers[name](args);
    });
    return { s, calls };
  }
  const one = [entry({ id: "x" })];

  it("loads once; each change's answer replaces the list", async () => {
    const { s, calls } = store({ history_list: () => one, history_clear: () => [], history_set_pinned: (a) => [entry({ id: a.id as string, pinned: a.pinned as boolean })] });
    expect(s.snapshot().loading).toBe(true);
    await Promise.all([s.start(), s.start()]);
    expect(s.snapshot()).toEqual({ entries: one, loading: false });
    await s.setPinned("x", true);
    expect(s.snapshot().entries[0].pinned).toBe(true);
    await s.clear();
    expect(s.snapshot().entries).toEqual([]);
    expect(calls).toEqual(["history_list", "history_set_pinned", "history_clear"]);
  });

  it("a failed load ends loading with an empty list; a failed change keeps the list", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const failing = store({ history_list: () => Promise.reject("gone") });
    await failing.s.start();
    expect(failing.s.snapshot()).toEqual({ entries: [], loading: false });
    expect(warn).toHaveBeenCalledWith("[history] failed to load", "gone");

    const { s } = store({ history_list: () => one, history_delete: () => Promise.reject("busy") });
    await s.start();
    await s.remove("x");
    expect(s.snapshot().entries).toEqual(one);
    expect(warn).toHaveBeenCalledWith("[history] delete failed", "busy");
  });

  it("a list that answers after a recorded run does not hide the run", async () => {
    let answerList!: (v: unknown) => void;
    const recorded = [entry({ id: "new" }), ...one];
    const { s } = store({ history_list: () => new Promise((r) => (answerList = r)), history_record: () => recorded });
    const loading = s.start();
    await s.record({ sql: "x", params: [], connectionId: "c", connectionName: "n", connectionKind: "atp", durationMs: 1, rowCount: 0, error: null });
    answerList(one);
    await loading;
    expect(s.snapshot()).toEqual({ entries: recorded, loading: false });
  });
});
