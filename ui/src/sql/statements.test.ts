import { describe, expect, it } from "vitest";
import {
  currentStatementHighlight, isPlsqlScript, runTargetToSql, statementAt, statementSeparators, type RunTarget,
} from "./statements";

const at = (text: string, cursor: number) => {
  const r = statementAt(text, cursor);
  return text.slice(r.start, r.end);
};

describe("statement separators", () => {
  it.each([
    ["select 1; select 2", [8]],
    ["select ';' from dual; x", [20]],
    ["select 'it''s;' from dual;", [25]],
    ["select 1 -- a;b\n; x", [16]],
    ["select /* ; */ 1;", [16]],
    ['select ";" from t', [8]],
    ["select 'unclosed ; ", []],
    ["select 1 /* unclosed ;", []],
  ])("%j", (text, expected) => expect(statementSeparators(text)).toEqual(expected));
});

describe("statement under the cursor", () => {
  const two = "select 1 from dual; select 2 from dual";
  it.each([
    ["start of the first", two, 0, "select 1 from dual"],
    ["right after the semicolon", two, 19, "select 1 from dual"],
    ["after the blank", two, 20, "select 2 from dual"],
    ["end of the text", two, two.length, "select 2 from dual"],
    ["offset past the end is clamped", two, 999, "select 2 from dual"],
    ["negative offset is clamped", two, -5, "select 1 from dual"],
    ["two semicolons, cursor at the end", "select 1;;", 10, "select 1"],
    ["empty segment gives way to the one after", ";\n\nselect 2", 0, "select 2"],
    ["semicolon in a literal does not split", "select 'a;b' from dual; x", 3, "select 'a;b' from dual"],
    ["semicolon in a comment does not split", "select 1 -- ;\nfrom dual", 20, "select 1 -- ;\nfrom dual"],
    ["semicolon in a double-quoted name splits", 'select "a;b" from t', 18, 'b" from t'],
    ["blank text", "   ", 1, ""],
    ["multi-line statements", "select 1\nfrom a;\n\nselect 2\nfrom b;\n", 20, "select 2\nfrom b"],
  ])("%s", (_label, text, cursor, expected) => expect(at(text, cursor)).toBe(expected));
});

describe("PL/SQL script test", () => {
  it.each([
    ["BEGIN null; END;", true],
    ["  \n declare x number; begin null; end;", true],
    ["beginning_table", false],
    ["select 1 from dual", false],
    ["WITH\n  FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END;\nSELECT f FROM dual", true],
    ["with procedure p is begin null; end; select 1 from dual", true],
    ["with x as (select 1 from dual) select * from x", false],
    ["select 1 from dual; begin null; end;", false],
  ])("%j is %s", (text, expected) => expect(isPlsqlScript(text)).toBe(expected));
});

describe("run target to SQL", () => {
  const t = (text: string, selection: string | null, cursorOffset: number, plsql = false) =>
    runTargetToSql({ text, selection, cursorOffset }, plsql);

  it.each([
    ["statement under the cursor drops its separator", t("select 1;\nselect 2;", null, 0), "select 1"],
    ["selection wins", t("select 1; select 2", "select 2", 0), "select 2"],
    ["selection wins in PL/SQL mode", t("select 1; select 2", " select 2; ", 0, true), "select 2"],
    ["blank selection does not count", t("select 1; select 2", "   ", 12), "select 2"],
    ["selection ending in two semicolons keeps one", t("x", "select 1;;", 0), "select 1;"],
    ["PL/SQL mode runs the whole text", t("select 1;\nselect 2;", null, 0, true), "select 1;\nselect 2"],
    ["an anonymous block keeps its final semicolon", t("BEGIN\n  null;\nEND;\n", null, 0), "BEGIN\n  null;\nEND;"],
    ["a named END keeps its semicolon", t("create or replace procedure p as begin null; end p;", null, 0, true),
      "create or replace procedure p as begin null; end p;"],
    ["a WITH FUNCTION query drops the final semicolon",
      t("WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END;\nSELECT f FROM dual;", null, 5),
      "WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END;\nSELECT f FROM dual"],
    ["a selected block keeps its semicolon", t("x", "begin null; end;", 0), "begin null; end;"],
    ["empty text", t("", null, 0), ""],
  ])("%s", (_label, actual, expected) => expect(actual).toBe(expected));
});

describe("run target to SQL, with what the editor knows of its text", () => {
  // The whole text is read only to run all of it.
  const unread = (known: RunTarget["known"], selection: string | null = null): RunTarget => ({
    get text(): string {
      throw new Error("the whole text was read");
    },
    selection,
    cursorOffset: 0,
    known,
  });
  it.each([
    ["the statement under the cursor", unread({ runsWhole: false, statement: "select 2" }), false, "select 2"],
    ["a selection before it", unread({ runsWhole: false, statement: "select 2" }, "select 1;"), false, "select 1"],
    ["a text that runs whole", { text: "BEGIN null; END;\n", selection: null, cursorOffset: 3, known: { runsWhole: true, statement: "" } },
      false, "BEGIN null; END;"],
    ["PL/SQL mode", { text: "select 1;\nselect 2;", selection: null, cursorOffset: 0, known: { runsWhole: false, statement: "select 1" } },
      true, "select 1;\nselect 2"],
  ] as [string, RunTarget, boolean, string][])("%s", (_label, target, plsql, expected) =>
    expect(runTargetToSql(target, plsql)).toBe(expected));
});

describe("current-statement highlight", () => {
  const text = "select 1;\n\nselect 2";
  it.each([
    ["cursor in the second statement", text, 15, true, false, { start: 11, end: 19 }],
    ["PL/SQL mode shows none", text, 15, true, true, null],
    ["PL/SQL script shows none", "begin null; end;", 3, true, false, null],
    ["a selection shows none", text, 15, false, false, null],
    ["no cursor shows none", text, null, true, false, null],
    ["blank text shows none", "  ", 1, true, false, null],
  ])("%s", (_label, text, cursor, selectionEmpty, plsql, expected) =>
    expect(currentStatementHighlight(text, cursor, selectionEmpty, plsql)).toEqual(expected));
});
