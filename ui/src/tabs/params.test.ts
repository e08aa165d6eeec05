import { describe, expect, it } from "vitest";
import { scanBindParameters, syncParameters, type PageParam } from "./params";

describe("bind parameter scanner", () => {
  it.each([
    ["in order, each once", "where d between :date_from and :date_to and (:vendor_name is null or n like :vendor_name)",
      ["date_from", "date_to", "vendor_name"]],
    ["case is kept and compared exactly", ":a + :A", ["a", "A"]],
    ["inside a literal", "select ':x' from dual", []],
    ["inside a literal with doubled quotes", "select 'it''s :x ''y''' , :z from dual", ["z"]],
    ["inside a double-quoted name", 'select ":x" from t', []],
    ["q-quote with brackets", "select q'[:a]', q'{:b}', q'(:c)', q'<:d>' , :e from t", ["e"]],
    ["q-quote with any delimiter", "select Q'#:a'#' , :b from t", ["b"]],
    ["nq-quote", "select nq'!:a!' , :b from t", ["b"]],
    ["q after a word character is no quote", "select xq'a' || :b from t where c = ':d'", ["b"]],
    ["line comment", "select 1 -- :a\n, :b from t", ["b"]],
    ["block comment", "select /* :a */ :b from t", ["b"]],
    ["unclosed block comment", "select :b /* :a", ["b"]],
    ["assignment, digit, blank", "x := 1; :1; : a; :_ok", ["_ok"]],
    ["colon between letters", "a:b", ["b"]],
    ["a name stops at $ and #", ":a$b :c#d", ["a", "c"]],
    ["unclosed literal runs to the end", "select ':a from t", []],
  ])("%s", (_label, text, expected) => expect(scanBindParameters(text)).toEqual(expected));
});

describe("parameter list sync", () => {
  let n = 0;
  const makeId = () => `p${++n}`;
  const p = (id: string, name: string, value: string): PageParam => ({ id, name, value, paramType: "STRING", format: null });

  it("keeps values of names that remain and drops the rest", () => {
    n = 0;
    const before = [p("x", "a", "1"), p("y", "b", "2")];
    expect(syncParameters(":b :ab", before, makeId)).toEqual([p("y", "b", "2"), p("p1", "ab", "")]);
  });

  it("a later record of the same name wins", () => {
    expect(syncParameters(":a", [p("x", "a", "1"), p("y", "a", "2")], makeId)).toEqual([p("y", "a", "2")]);
  });

  it("follows the order of the text", () => {
    expect(syncParameters(":b :a", [p("x", "a", "1"), p("y", "b", "2")], makeId).map((q) => q.id)).toEqual(["y", "x"]);
  });
});
