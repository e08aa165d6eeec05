import { describe, expect, it } from "vitest";
import { currentStatementHighlight, runTargetToSql, statementAt, statementSeparators, type RunTarget } from "./statements";

const at = (text: string, cursor: number) => {
  const r = statementAt(text, cursor);
  return text.slice(r.start, r.end);
};

// A text with the cursor marked by "‸": the text without the mark, and the cursor's offset.
const marked = (text: string): [string, number] => [text.replace("‸", ""), text.indexOf("‸")];
const lines = (...xs: string[]) => xs.join("\n");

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
    // A double-quoted name hides quotes, not the end of a statement.
    [`select "it's" from t; x`, [20]],
    [`select "a;b" from t; x`, [9, 19]],
    ['select "a"";b" from t; x', [11, 21]],
  ])("%j", (text, expected) => expect(statementSeparators(text)).toEqual(expected));
});

// The text between the ends of statements, trimmed.
const pieces = (text: string) => {
  let from = 0;
  const out = statementSeparators(text).map((p) => {
    const piece = text.slice(from, p).trim();
    from = p + 1;
    return piece;
  });
  return [...out, text.slice(from).trim()];
};

describe("alternative-quoted literals hide what they hold", () => {
  it.each([
    ["an apostrophe inside", "select q'[it's]' a from dual; delete from emp;", ["select q'[it's]' a from dual", "delete from emp", ""]],
    ["brackets", "select q'[a;b]' from t; x", ["select q'[a;b]' from t", "x"]],
    ["braces, capital Q", "select Q'{it's; here}' from t; x", ["select Q'{it's; here}' from t", "x"]],
    ["parentheses", "select q'(a;'b)' from t; x", ["select q'(a;'b)' from t", "x"]],
    ["angle brackets", "select q'<a;b>' from t; x", ["select q'<a;b>' from t", "x"]],
    ["the same character at both ends", "select q'#a;'#' from t; x", ["select q'#a;'#' from t", "x"]],
    ["nq in small letters", "select nq'!a;b!' from t; x", ["select nq'!a;b!' from t", "x"]],
    ["NQ in capitals", "select NQ'[a;b]' from t; x", ["select NQ'[a;b]' from t", "x"]],
    ["Nq in mixed case", "select Nq'[a;b]' from t; x", ["select Nq'[a;b]' from t", "x"]],
    ["a closing bracket without its quote", "select q'[a];b]' from t; x", ["select q'[a];b]' from t", "x"]],
    ["unclosed to the end", "select 1 from t; select q'[a; b", ["select 1 from t", "select q'[a; b"]],
    ["q after a word is a plain literal", "select xq'a;b' from t; x", ["select xq'a;b' from t", "x"]],
    ["a line break as delimiter", "select q'\na;b\n' from t; x", ["select q'\na;b\n' from t", "x"]],
  ])("%s", (_label, text, expected) => expect(pieces(text)).toEqual(expected));
});

describe("lines that hold only a slash", () => {
  it.each([
    ["end a statement", lines("select 1 from dual", "/", "select 2 from dual"), ["select 1 from dual", "select 2 from dual"]],
    ["with blanks around", lines("select 1 from dual", "  / \t", "select 2"), ["select 1 from dual", "select 2"]],
    ["in text with two-character line breaks", "select 1\r\n/\r\nselect 2", ["select 1", "select 2"]],
    ["a division is no end", lines("select 4", "/ 2 from dual;"), ["select 4\n/ 2 from dual", ""]],
    ["inside a literal, no end", lines("select '", "/", "' from dual; x"), ["select '\n/\n' from dual", "x"]],
    ["inside a block comment, no end", lines("/*", "/", "*/ select 1"), ["/*\n/\n*/ select 1"]],
    ["inside a q-literal, no end", lines("select q'[", "/", "]' from dual"), ["select q'[\n/\n]' from dual"]],
    ["after a line comment", lines("select 1 -- x", "/"), ["select 1 -- x", ""]],
    ["a slash after a comment on its line is no end", lines("select 1 /* x */ /", "x"), ["select 1 /* x */ /\nx"]],
    ["inside a unit", lines("begin", "  x := 1;", "end;", "/", "select 1;"), ["begin\n  x := 1;\nend;", "select 1", ""]],
  ])("%s", (_label, text, expected) => expect(pieces(text)).toEqual(expected));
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

describe("PL/SQL units under the cursor", () => {
  const block = lines("BEGIN", "  UPDATE orders SET status = 'P0001' WHERE id = 1;", "  UPDATE orders SET name = 'P0001b' WHERE id = 2;", "END;");
  it.each([
    // Each kind of start.
    ["DECLARE", lines("‸DECLARE", "  n NUMBER := 0;", "BEGIN", "  n := 1;", "END;", "/"), lines("DECLARE", "  n NUMBER := 0;", "BEGIN", "  n := 1;", "END;"), true],
    ["begin in small letters", "begin‸ null; end;", "begin null; end;", true],
    ["CREATE FUNCTION", "CREATE FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END;‸\n/", "CREATE FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END;", true],
    ["CREATE OR REPLACE PROCEDURE", "create or replace procedure p as begin null; end‸;\n/", "create or replace procedure p as begin null; end;", true],
    ["CREATE EDITIONABLE PACKAGE", "CREATE EDITIONABLE PACKAGE pk AS PROCEDURE p; END;‸", "CREATE EDITIONABLE PACKAGE pk AS PROCEDURE p; END;", true],
    ["CREATE OR REPLACE NONEDITIONABLE PACKAGE BODY", "CREATE OR REPLACE NONEDITIONABLE PACKAGE BODY pk AS PROCEDURE p IS BEGIN NULL; END; END;‸",
      "CREATE OR REPLACE NONEDITIONABLE PACKAGE BODY pk AS PROCEDURE p IS BEGIN NULL; END; END;", true],
    ["CREATE TRIGGER", "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW BEGIN :new.id := 1; END;‸",
      "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW BEGIN :new.id := 1; END;", true],
    ["CREATE OR REPLACE TYPE", "CREATE OR REPLACE TYPE t AS OBJECT (a NUMBER);‸\n/", "CREATE OR REPLACE TYPE t AS OBJECT (a NUMBER);", true],
    ["CREATE TYPE BODY", "CREATE TYPE BODY t AS MEMBER FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END; END;‸",
      "CREATE TYPE BODY t AS MEMBER FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END; END;", true],
    ["WITH FUNCTION", lines("WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END;", "SELECT f‸ FROM dual;", "/"),
      lines("WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END;", "SELECT f FROM dual;"), true],
    ["WITH and PROCEDURE on two lines", lines("with", "  procedure p is begin null; end;", "select 1‸ from dual;"),
      lines("with", "  procedure p is begin null; end;", "select 1 from dual;"), true],
    ["comments before and between the words",
      lines("-- the unit", "/* its head */ create /* x */ or -- y", "replace function f return number is begin return 1; end;‸"),
      lines("-- the unit", "/* its head */ create /* x */ or -- y", "replace function f return number is begin return 1; end;"), true],
    // Statements that only look alike.
    ["CREATE TABLE", "create table t (a number);‸ select 1", "create table t (a number)", false],
    ["CREATE OR REPLACE VIEW", "create or replace view v as select 1 x from dual;‸ x", "create or replace view v as select 1 x from dual", false],
    ["WITH a query", "with x as (select 1 from dual) select * from x;‸ y", "with x as (select 1 from dual) select * from x", false],
    ["a word that begins with BEGIN", "beginning_table‸; begin", "beginning_table", false],
    ["BEGIN in a literal", "'begin'‸; x; y", "'begin'", false],
    ["a letter of another script after the word", "beginé x‸; y", "beginé x", false],
    // The line that holds only "/".
    ["the cursor on the line before the slash", lines("BEGIN", "  null;", "END;‸", "/", "select 1 from dual;"), lines("BEGIN", "  null;", "END;"), true],
    ["the cursor before the slash", lines("BEGIN null; END;", "‸/", "select 1 from dual;"), "BEGIN null; END;", true],
    ["the cursor right after the slash", lines("BEGIN null; END;", "/‸", "select 1 from dual;"), "BEGIN null; END;", true],
    ["the cursor on the line after the slash", lines("BEGIN null; END;", "/", "‸select 1 from dual;"), "select 1 from dual", false],
    ["the cursor after a last slash", lines("BEGIN null; END;", "/", "‸"), "BEGIN null; END;", true],
    ["a unit without its slash runs to the end", lines("BEGIN null‸; END;", "select 1 from dual;"), lines("BEGIN null; END;", "select 1 from dual;"), true],
    ["a block in the middle of a file, the cursor on its second UPDATE",
      lines("select 1 from dual;", block, "/", "select 2 from dual;").replace("SET name", "SET‸ name"), block, true],
    ["the statement after a block leaves its slash out", lines("select 1 from dual;", block, "/", "select 2‸ from dual;"), "select 2 from dual", false],
    ["a unit after a statement on the same line", "select 1 from dual; begin‸ null; end;", "begin null; end;", true],
    ["WITH FUNCTION far after the cursor",
      lines("select 1‸ from dual;", ...Array.from({ length: 50 }, (_, k) => `update t set a = ${k};`), "WITH FUNCTION f RETURN NUMBER IS BEGIN RETURN 1; END;", "SELECT f FROM dual;"),
      "select 1 from dual", false],
  ])("%s", (_label, source, statement, unit) => {
    const [text, cursor] = marked(source);
    const r = statementAt(text, cursor);
    expect([text.slice(r.start, r.end), r.unit]).toEqual([statement, unit]);
  });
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
    ["a selection that ends in a plain statement drops it", t("x", "begin null; end;\n/\nselect case when 1 = 1 then 1 end;", 0),
      "begin null; end;\n/\nselect case when 1 = 1 then 1 end"],
    ["a block between statements runs alone, with its semicolon",
      t("select 1 from dual;\nbegin\n  null;\nend;\n/\nselect 2 from dual;", null, 25), "begin\n  null;\nend;"],
    ["the statement after a block runs without the slash", t("begin null; end;\n/\nselect 2 from dual;", null, 20), "select 2 from dual"],
    ["a CASE ... END statement drops its semicolon", t("select case when 1 = 1 then 1 end from dual;", null, 3),
      "select case when 1 = 1 then 1 end from dual"],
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
    ["the statement under the cursor", unread({ statement: "select 2;", unit: false }), false, "select 2"],
    ["the unit under the cursor", unread({ statement: "BEGIN null; END;", unit: true }), false, "BEGIN null; END;"],
    ["a selection before it", unread({ statement: "select 2", unit: false }, "select 1;"), false, "select 1"],
    ["PL/SQL mode", { text: "select 1;\nselect 2;", selection: null, cursorOffset: 0, known: { statement: "select 1", unit: false } },
      true, "select 1;\nselect 2"],
  ] as [string, RunTarget, boolean, string][])("%s", (_label, target, plsql, expected) =>
    expect(runTargetToSql(target, plsql)).toBe(expected));
});

describe("current-statement highlight", () => {
  const text = "select 1;\n\nselect 2";
  it.each([
    ["cursor in the second statement", text, 15, true, false, { start: 11, end: 19, unit: false }],
    ["a unit is shown whole", "select 1;\nbegin null; end;", 12, true, false, { start: 10, end: 26, unit: true }],
    ["PL/SQL mode shows none", text, 15, true, true, null],
    ["a selection shows none", text, 15, false, false, null],
    ["no cursor shows none", text, null, true, false, null],
    ["blank text shows none", "  ", 1, true, false, null],
  ])("%s", (_label, text, cursor, selectionEmpty, plsql, expected) =>
    expect(currentStatementHighlight(cursor === null ? null : statementAt(text, cursor), selectionEmpty, plsql)).toEqual(expected));
});
