import { describe, expect, it } from "vitest";
import { cellAt, groupSize, groupsInBand, headerWidths, rowGroups, sameRows, widenColumns, type TextKind } from "./gridModel";

describe("row groups", () => {
  it.each([
    [20, 20],
    [7, 7],
    [0, 20],
    [-1, 20],
    [2.5, 20],
    [Number.NaN, 20],
    [1e9, 500],
  ])("a page size of %s gives groups of %s rows", (maxRows, size) => expect(groupSize(maxRows)).toBe(size));

  it("covers every row once, in order, the last group holding the rest", () => {
    expect(rowGroups(0, 20)).toEqual([]);
    expect(rowGroups(45, 20)).toEqual([
      { start: 0, end: 20 },
      { start: 20, end: 40 },
      { start: 40, end: 45 },
    ]);
    expect(rowGroups(40, 20).at(-1)).toEqual({ start: 20, end: 40 });
  });

  it("finds the groups that reach into a band, reading few places", () => {
    // Groups of 100 px one below the other, the last one shorter.
    const extents = Array.from({ length: 50 }, (_, i) => ({ top: i * 100, bottom: i === 49 ? i * 100 + 30 : (i + 1) * 100 }));
    let reads = 0;
    const extent = (i: number) => (reads++, extents[i]);
    const cases: [number, number, [number, number]][] = [
      [0, 250, [0, 3]],
      [1000, 1000, [9, 11]], // a band on a boundary touches both groups
      [1050, 1060, [10, 11]],
      [-500, -1, [0, 0]],
      [4930, 9000, [49, 50]],
      [4931, 9000, [50, 50]],
      [-100, 1e9, [0, 50]],
    ];
    for (const [top, bottom, range] of cases) expect(groupsInBand(extents.length, extent, top, bottom)).toEqual(range);
    reads = 0;
    groupsInBand(extents.length, extent, 2000, 2400);
    expect(reads).toBeLessThan(15);
    expect(groupsInBand(0, extent, 0, 100)).toEqual([0, 0]);
  });

  it("keeps the groups of earlier pages when a page is appended", () => {
    const before = rowGroups(40, 20);
    const after = rowGroups(60, 20);
    expect(after.slice(0, 2)).toEqual(before);
  });
});

describe("sameRows", () => {
  const a = { ID: "1" };
  const b = { ID: "2" };
  const c = { ID: "3" };
  it.each([
    ["an appended list over the old rows", [a, b], [a, b, c], 0, 2, true],
    ["the appended rows themselves", [a, b], [a, b, c], 2, 3, false],
    ["a new run with equal values", [a, b], [{ ID: "1" }, b], 0, 2, false],
    ["a group beyond the other list's end", [a], [a, b], 0, 2, false],
    ["an empty range", [a], [b], 1, 1, true],
  ])("%s", (_label, x, y, start, end, same) => expect(sameRows(x, y, start, end)).toBe(same));
});

describe("cellAt", () => {
  const names = ["ID", "NAME"];
  it.each([
    ["the row number", 4, 0, null],
    ["the first column", 4, 1, { row: 4, col: "ID" }],
    ["the last column", 0, 2, { row: 0, col: "NAME" }],
    ["the filler after the columns", 4, 3, null],
    ["a position before the rows", -1, 1, null],
    ["a row index that is no number", Number.NaN, 1, null],
  ])("%s", (_label, row, cell, want) => expect(cellAt(row, cell, names)).toEqual(want));
});

describe("column widths", () => {
  // Ten pixels a character, twelve in the header's heavier font, eleven for the italic NULL mark.
  const measure = (text: string, kind: TextKind) => text.length * (kind === "head" ? 12 : kind === "null" ? 11 : 10);
  const cols = [{ name: "ID" }, { name: "DESCRIPTION" }];
  const rows = [
    { ID: "1", DESCRIPTION: "short" },
    { ID: "22", DESCRIPTION: null },
    { ID: "333333", DESCRIPTION: "a description of thirty chars." },
    { ID: "4" },
  ];

  it("fits the header: the row number's mark, then each name after its icon", () => {
    // Text, then padding and border, the icon and its gap in the header, and a pixel of rounding.
    expect(headerWidths(cols, measure)).toEqual([10 + 13 + 1, 24 + 17 + 16 + 1, 132 + 17 + 16 + 1]);
  });

  it.each([
    ["rows narrower than the header change nothing", 0, 2, false, [24, 58, 166]],
    ["a NULL is as wide as its mark", 1, 2, false, [24, 58, 166]],
    ["the widest value of a column widens it", 2, 3, true, [24, 78, 318]],
    ["a missing value counts as NULL", 3, 4, false, [24, 58, 166]],
    ["the number of the last row widens the row-number column", 0, 1000, true, [54, 78, 318]],
    ["an empty range changes nothing", 2, 2, false, [24, 58, 166]],
  ])("%s", (_label, start, end, changed, want) => {
    const widths = headerWidths(cols, measure);
    const many = Array.from({ length: Math.max(end, rows.length) }, (_, i) => rows[i] ?? rows[0]);
    expect(widenColumns(widths, end > rows.length ? many : rows, start, end, cols, measure)).toBe(changed);
    expect(widths).toEqual(want);
  });

  it("never narrows a column for later, shorter rows", () => {
    const widths = headerWidths(cols, measure);
    widenColumns(widths, rows, 2, 3, cols, measure);
    const wide = [...widths];
    expect(widenColumns(widths, rows, 0, 2, cols, measure)).toBe(false);
    expect(widths).toEqual(wide);
  });
});
