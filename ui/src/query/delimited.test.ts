import { describe, expect, it } from "vitest";
import { toDelimitedText } from "./delimited";

describe("toDelimitedText", () => {
  const cols = ["A", "B"];
  const cases: [string, Record<string, string | null>[], string, boolean, string][] = [
    ["tab-separated with header", [{ A: "1", B: "x" }, { A: "2", B: null }], "\t", true, "A\tB\r\n1\tx\r\n2\t"],
    ["a tab and a line break become one blank", [{ A: "a\t\r\nb", B: "c" }], "\t", false, "a b\tc"],
    ["tab-separated never quotes", [{ A: 'say "hi"', B: "x,y" }], "\t", false, 'say "hi"\tx,y'],
    ["CSV quotes a semicolon", [{ A: "a;b", B: "c" }], ",", false, '"a;b",c'],
    ["CSV doubles inner quotes", [{ A: 'say "hi"', B: "x,y" }], ",", false, '"say ""hi""","x,y"'],
    ["CSV quotes line breaks", [{ A: "l1\nl2", B: "" }], ",", true, 'A,B\r\n"l1\nl2",'],
    ["a missing value is empty", [{ A: "1" }], ",", false, "1,"],
    ["another delimiter is quoted", [{ A: "a|b", B: "c" }], "|", false, '"a|b"|c'],
  ];
  it.each(cases)("%s", (_l, rows, d, header, expected) => {
    expect(toDelimitedText(cols, rows, d, header)).toBe(expected);
  });
});
