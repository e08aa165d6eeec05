import { afterEach, describe, expect, it, vi } from "vitest";
import type { ColumnInfo, TableMeta } from "./catalog";
import { COMPLETION_KEYWORDS, ColumnCache, completionItems, type CompletionRequest } from "./completion";

const col = (name: string, sequence: number, dataType = "NUMBER", description = ""): ColumnInfo => ({
  name, dataType, description, sequence,
});
const CATALOG: Record<string, ColumnInfo[]> = {
  AP_INVOICES_ALL: [col("INVOICE_ID", 1), col("INVOICE_NUM", 2, "VARCHAR2(50)", "Invoice number"), col("VENDOR_ID", 3)],
  POZ_SUPPLIERS: [col("VENDOR_ID", 1), col("SEGMENT1", 2, "VARCHAR2(30)")],
};
const TABLES: TableMeta[] = [
  { name: "POZ_SUPPLIERS", application: "POZ", description: "Suppliers" },
  { name: "POZ_SUPPLIER_SITES_ALL_M", application: "POZ", description: "" },
];

function lookups() {
  return {
    columns: vi.fn(async (_c: string, t: string) => CATALOG[t] ?? []),
    tables: vi.fn(async (_c: string, prefix: string, _limit: number) =>
      TABLES.filter((t) => t.name.startsWith(prefix.toUpperCase()))),
  };
}

// The text with "|" marking the cursor.
function request(marked: string, extra: Partial<CompletionRequest> = {}): CompletionRequest {
  const cursorOffset = marked.indexOf("|");
  const text = marked.replace("|", "");
  const lineStart = text.lastIndexOf("\n", cursorOffset - 1) + 1;
  const lineEndAt = text.indexOf("\n", cursorOffset);
  const lineEnd = lineEndAt < 0 ? text.length : lineEndAt;
  const lineBefore = text.slice(lineStart, cursorOffset);
  return {
    text,
    cursorOffset,
    lineBefore,
    lineAfter: text.slice(cursorOffset, lineEnd),
    word: /[A-Za-z0-9_$#]*$/.exec(lineBefore)![0],
    connectionId: "c1",
    autoAlias: true,
    ...extra,
  };
}

describe("completion items", () => {
  it("offers the columns of an alias after a dot, and nothing else", async () => {
    const l = lookups();
    const items = await completionItems(request("select aia.| from AP_INVOICES_ALL aia"), l);
    expect(items.map((i) => [i.label, i.kind, i.detail, i.sortText])).toEqual([
      ["INVOICE_ID", "column", "NUMBER  ·  AP_INVOICES_ALL", "00001"],
      ["INVOICE_NUM", "column", "VARCHAR2(50)  ·  AP_INVOICES_ALL", "00002"],
      ["VENDOR_ID", "column", "NUMBER  ·  AP_INVOICES_ALL", "00003"],
    ]);
    expect(items[1].documentation).toBe("Invoice number");
    expect(l.tables).not.toHaveBeenCalled();
  });

  it("takes an unknown qualifier as a table name", async () => {
    const l = lookups();
    await completionItems(request("select poz_suppliers.seg|"), l);
    expect(l.columns).toHaveBeenCalledWith("c1", "POZ_SUPPLIERS");
  });

  it("offers nothing after a dot without a completion connection", async () => {
    const l = lookups();
    expect(await completionItems(request("select aia.| from AP_INVOICES_ALL aia", { connectionId: null }), l)).toEqual([]);
    expect(l.columns).not.toHaveBeenCalled();
  });

  it("offers only keywords without a completion connection", async () => {
    const items = await completionItems(request("sel|", { connectionId: null }), lookups());
    expect(items.map((i) => i.label)).toEqual(["SELECT"]);
    expect(items[0]).toMatchObject({ kind: "keyword", insertText: "SELECT", sortText: "2SELECT" });
  });

  it("offers every keyword when no word is typed", async () => {
    const items = await completionItems(request("|", { connectionId: null }), lookups());
    expect(items.map((i) => i.label)).toEqual(COMPLETION_KEYWORDS);
  });

  it("offers the columns of the statement's tables that contain the typed word", async () => {
    const items = await completionItems(request("select vend| from AP_INVOICES_ALL aia, POZ_SUPPLIERS ps"), lookups());
    expect(items.map((i) => `${i.kind}:${i.label}`)).toEqual([
      "column:VENDOR_ID",
      "column:VENDOR_ID",
    ]);
  });

  it("asks the columns of at most 8 distinct tables", async () => {
    const l = lookups();
    const from = Array.from({ length: 10 }, (_, k) => `T${k} a${k}`).join(", ");
    await completionItems(request(`select | from ${from}`), l);
    expect(l.columns.mock.calls.map((c) => c[1])).toEqual(["T0", "T1", "T2", "T3", "T4", "T5", "T6", "T7"]);
  });

  it("asks for at most 40 tables starting with the typed word", async () => {
    const l = lookups();
    await completionItems(request("select * from po|"), l);
    expect(l.tables).toHaveBeenCalledWith("c1", "po", 40);
  });

  it("fails when the table search fails", async () => {
    const l = lookups();
    l.tables.mockRejectedValueOnce("catalog gone");
    await expect(completionItems(request("select * from po|"), l)).rejects.toBe("catalog gone");
  });

  const tableItem = async (marked: string, extra: Partial<CompletionRequest> = {}) => {
    const items = await completionItems(request(marked, extra), lookups());
    return items.find((i) => i.label === "POZ_SUPPLIERS")!;
  };

  it.each([
    ["after FROM", "select * from POZ|", "POZ_SUPPLIERS ${1:ps}", "POZ  ·  as ps"],
    ["after FROM, ps taken", "select * from AP_INVOICES_ALL ps, POZ|", "POZ_SUPPLIERS ${1:ps1}", "POZ  ·  as ps1"],
    ["after JOIN with WHERE following", "select * from a join POZ| where 1=1", "POZ_SUPPLIERS ${1:ps}", "POZ  ·  as ps"],
    ["after a WHERE condition", "select * from a where x in (1, POZ|", "POZ_SUPPLIERS", "POZ"],
    ["a plain name follows on the line", "select * from POZ| x", "POZ_SUPPLIERS", "POZ"],
    ["auto alias off", "select * from POZ|", "POZ_SUPPLIERS", "POZ"],
  ])("table item %s", async (label, marked, insertText, detail) => {
    const item = await tableItem(marked, label === "auto alias off" ? { autoAlias: false } : {});
    expect(item).toMatchObject({ kind: "table", insertText, detail, sortText: "1POZ_SUPPLIERS", documentation: "Suppliers" });
    expect(item.snippet).toBe(insertText.includes("${1:"));
  });

  it("escapes snippet characters in a table name", async () => {
    const l = {
      columns: async () => [],
      tables: async () => [{ name: "V$SESSION", application: "SYS", description: "" }],
    };
    const [item] = await completionItems(request("select * from v|", { connectionId: "c1" }), l);
    expect(item.insertText).toBe("V\\$SESSION ${1:vs}");
  });
});

describe("column cache", () => {
  afterEach(() => vi.restoreAllMocks());

  it("shares one request per table, keyed in capitals", async () => {
    const fetch = vi.fn(async () => [col("A", 1)]);
    const cache = new ColumnCache(fetch);
    const [a, b] = await Promise.all([cache.columns("c1", "emp"), cache.columns("c1", "EMP")]);
    expect(a).toBe(b);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch).toHaveBeenCalledWith("c1", "EMP");
  });

  it("forgets a failed lookup, warns, and asks again next time", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const fetch = vi.fn().mockRejectedValueOnce("Connection not found").mockResolvedValueOnce([col("A", 1)]);
    const cache = new ColumnCache(fetch);
    expect(await cache.columns("c1", "emp")).toEqual([]);
    expect(warn).toHaveBeenCalledWith("[completion] columns for EMP:", "Connection not found");
    expect(await cache.columns("c1", "emp")).toEqual([col("A", 1)]);
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  it("drops one connection's lists after its catalog is loaded again", async () => {
    const fetch = vi.fn(async () => []);
    const cache = new ColumnCache(fetch);
    await cache.columns("c1", "EMP");
    await cache.columns("c2", "EMP");
    cache.dropConnection("c1");
    await cache.columns("c1", "EMP");
    await cache.columns("c2", "EMP");
    expect(fetch.mock.calls).toEqual([["c1", "EMP"], ["c2", "EMP"], ["c1", "EMP"]]);
  });
});
