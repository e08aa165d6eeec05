import { describe, expect, it } from "vitest";
import { aliasFor, aliasMap, isTablePosition } from "./tableRefs";

describe("alias map", () => {
  it.each([
    ["two tables with aliases", "SELECT * FROM AP_INVOICES_ALL aia, POZ_SUPPLIERS ps WHERE aia.x = 1",
      { AP_INVOICES_ALL: "AP_INVOICES_ALL", AIA: "AP_INVOICES_ALL", POZ_SUPPLIERS: "POZ_SUPPLIERS", PS: "POZ_SUPPLIERS" }],
    ["WHERE is no alias", "select * from emp where x = 1", { EMP: "EMP" }],
    ["AS and a schema", "select * from hr.emp AS e", { EMP: "EMP", E: "EMP" }],
    ["joins", "select * from a x join b y on x.id = y.id left join c on 1=1",
      { A: "A", X: "A", B: "B", Y: "B", C: "C" }],
    ["a join keyword after the table is not its alias", "select * from a join b", { A: "A", B: "B" }],
    ["names with $ and #", "select * from v$session s#", { V$SESSION: "V$SESSION", "S#": "V$SESSION" }],
    ["a subquery after FROM maps nothing for it", "select * from (select 1 from dual) t", { DUAL: "DUAL" }],
    ["FROM at the very end", "select * from", {}],
    ["FROM followed by a stop word", "select * from where", {}],
    ["lower case is put in capitals", "select * from emp e, dept d", { EMP: "EMP", E: "EMP", DEPT: "DEPT", D: "DEPT" }],
  ])("%s", (_label, statement, expected) => expect(Object.fromEntries(aliasMap(statement))).toEqual(expected));
});

describe("table position", () => {
  it.each([
    ["after FROM", "select * from ", true],
    ["after JOIN", "select * from a join", true],
    ["after lower-case from", "SELECT 1 from", true],
    ["after one table and a comma", "select * from emp e,", true],
    ["after two tables and a comma", "select * from hr.emp AS e , dept d ,", true],
    ["after a WHERE condition and a comma", "select * from emp where a in (1,", false],
    ["in the select list", "select a,", false],
    ["no comma, no FROM", "select * from emp e where", false],
    ["after ORDER BY", "select * from emp order by a,", false],
    ["a function call in the FROM list", "select * from table(f(x)),", false],
    ["nothing typed", "", false],
  ])("%s", (_label, before, expected) => expect(isTablePosition(before)).toBe(expected));
});

describe("alias for a table", () => {
  it.each([
    ["initials", "AP_INVOICES_ALL", [], "aia"],
    ["initials of a single word", "POZ_SUPPLIERS", [], "ps"],
    ["taken initials are numbered", "POZ_SUPPLIERS", ["PS"], "ps1"],
    ["numbering skips taken numbers", "POZ_SUPPLIERS", ["ps", "PS1"], "ps2"],
    ["reserved initials are numbered", "ORDER_NOTES", [], "on1"],
    ["reserved and taken", "ORDER_NOTES", ["on1"], "on2"],
    ["no letters or digits", "$#", [], "$#"],
    ["empty name", "", [], "t"],
    ["digits count", "GL_2024_DATA", [], "g2d"],
  ])("%s", (_label, table, used, expected) => expect(aliasFor(table, used)).toBe(expected));
});
