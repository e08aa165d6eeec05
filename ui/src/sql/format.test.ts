import { describe, expect, it } from "vitest";
import { DEFAULT_FORMATTER, formatNote, formatSql, type FormatterSettings } from "./format";
import { FORMAT_GROUPS } from "../tabs/FormatButton";

const S = DEFAULT_FORMATTER;
const FORMATTED = "SELECT\n    a,\n    b\nFROM\n    t\nWHERE\n    x = :vendor_name";

describe("formatSql outcomes and the toolbar note", () => {
  const cases: [string, string, ReturnType<typeof formatSql>, string][] = [
    ["formats", "select a, b from t where x = :vendor_name", { ok: true, text: FORMATTED, changed: true }, "Formatted"],
    ["already formatted", FORMATTED, { ok: true, text: FORMATTED, changed: false }, "Already formatted"],
    ["keeps the trailing line feed", "select a, b from t where x = :vendor_name\n", { ok: true, text: FORMATTED + "\n", changed: true }, "Formatted"],
    [
      "keeps carriage-return line feeds on every line",
      "select a, b\r\nfrom t where x = :vendor_name\r\n",
      { ok: true, text: FORMATTED.replace(/\n/g, "\r\n") + "\r\n", changed: true },
      "Formatted",
    ],
    ["blank", " \n\t ", { ok: false, reason: "Nothing to format." }, "Nothing to format."],
    [
      "parse error: first line of the formatter's message",
      "select a from t where x = $x",
      { ok: false, reason: 'Couldn\'t parse the SQL: Parse error: Unexpected "$x" at line 1 column 27.' },
      'Couldn\'t parse the SQL: Parse error: Unexpected "$x" at line 1 column 27.',
    ],
  ];
  it.each(cases)("%s", (_, input, outcome, note) => {
    const got = formatSql(input, S);
    expect(got).toEqual(outcome);
    expect(formatNote(got)).toBe(note);
  });

  it("refuses a result that changes more than whitespace and letter case", () => {
    const unsafe = formatSql("select a from t", S, () => "SELECT a FROM t2");
    expect(unsafe).toEqual({
      ok: false,
      reason: "The formatter would change the statement itself, not just its layout — left as it is.",
    });
    // Layout and case alone pass.
    expect(formatSql("select a from t", S, () => "SELECT\n  A\nfrom T")).toEqual({ ok: true, text: "SELECT\n  A\nfrom T", changed: true });
  });

  it("takes the text form of a thrown value that is no error", () => {
    expect(formatSql("select 1", S, () => { throw "bad\nmore"; })).toEqual({ ok: false, reason: "Couldn't parse the SQL: bad" });
  });
});

describe("formatter settings", () => {
  const fmt = (sql: string, patch: Partial<FormatterSettings>) => {
    const r = formatSql(sql, { ...S, ...patch });
    if (!r.ok) throw new Error(r.reason);
    return r.text;
  };
  it.each<[string, string, Partial<FormatterSettings>, string]>([
    ["lower case: keywords, data types, functions; identifiers kept", "SELECT CAST(Ab AS VARCHAR2(10)), NVL(Cd, 0) FROM T", { keywordCase: "lower" },
      "select\n    cast(Ab as varchar2(10)),\n    nvl(Cd, 0)\nfrom\n    T"],
    ["preserve keeps keyword case", "Select a From t", { keywordCase: "preserve" }, "Select\n    a\nFrom\n    t"],
    ["2-space indent", "select a from t", { indent: 2 }, "SELECT\n  a\nFROM\n  t"],
    ["an indent the menu does not offer is used as stored", "select a from t", { indent: 3 }, "SELECT\n   a\nFROM\n   t"],
    ["AND at the end of the line", "select a from t where x = 1 and y = 2", { logicalOperatorNewline: "after" },
      "SELECT\n    a\nFROM\n    t\nWHERE\n    x = 1 AND\n    y = 2"],
    ["one blank line between statements", "select 1 from dual; select 2 from dual", { linesBetweenQueries: 1 },
      "SELECT\n    1\nFROM\n    dual;\n\nSELECT\n    2\nFROM\n    dual"],
    ["bind parameters keep their case", "select a from t where b = :Vendor_Name", {}, "SELECT\n    a\nFROM\n    t\nWHERE\n    b = :Vendor_Name"],
  ])("%s", (_, sql, patch, want) => expect(fmt(sql, patch)).toBe(want));

  it("every layout style the menu offers formats", () => {
    const layouts = FORMAT_GROUPS.find((g) => g.key === "indentStyle")!.entries.map(([, v]) => String(v));
    const texts = layouts.map((indentStyle) => fmt("select a from t where x = 1", { indentStyle }));
    expect(new Set(texts).size).toBe(3);
  });
});
