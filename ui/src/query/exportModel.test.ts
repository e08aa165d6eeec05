import { describe, expect, it } from "vitest";
import { digitsOnly, hasTopLevelOrderBy, localeDelimiter, phaseText, rowLimit, suggestedName, withOrderBy } from "./exportModel";

describe("the export's rules", () => {
  it.each([
    ["report.SQL", "report"],
    ["report.sql", "report"],
    [".sql", "query"],
    ["a.sql.sql", "a.sql"],
    ["notes.txt", "notes.txt"],
    ["", "query"],
  ])("suggests a file name for the tab %j", (title, name) => expect(suggestedName(title)).toBe(name));

  it.each([
    ["de-DE", ";"],
    ["fr-FR", ";"],
    ["en-US", ","],
    ["en-GB", ","],
  ])("starts the delimiter from the locale %s", (locale, d) => expect(localeDelimiter(locale)).toBe(d));

  it.each([
    ["12a3", "123", 123],
    ["", "", null],
    ["0", "0", null],
    ["000", "000", null],
    ["1 000", "1000", 1000],
    ["-5", "5", 5],
  ])("reads the row limit %j", (typed, kept, limit) => {
    expect(digitsOnly(typed)).toBe(kept);
    expect(rowLimit(digitsOnly(typed))).toBe(limit);
  });

  it.each([
    ["select * from t order by 1", true],
    ["select * from t ORDER\n\tBY id desc", true],
    ["select * from t order /* keep */ by id", true],
    ["select * from t", false],
    ["select row_number() over (order by id) rn from t", false],
    ["select * from (select * from t order by id)", false],
    ["select * from t -- order by id", false],
    ["select * from t /* order by id */", false],
    ["select 'order by' from t", false],
    ["select q'[ order by ]' from t", false],
    ['select "ORDER" by_col from t', false],
    ["select border by from t", false],
    ["select * from t where x in (select 1 from u) order by x", true],
  ])("finds a top-level ORDER BY in %j", (sql, has) => expect(hasTopLevelOrderBy(sql)).toBe(has));

  it("wraps with a line end before the closing parenthesis, so a final comment stays a comment", () => {
    expect(withOrderBy("select * from t -- all")).toBe("select * from (select * from t -- all\n) order by 1");
  });

  it.each([
    [{ kind: "idle" as const }, null],
    [{ kind: "running" as const, progress: { rows: 0, pages: 0 } }, "Running the first page…"],
    [{ kind: "running" as const, progress: { rows: 12000, pages: 3 } }, "12,000 rows written (page 3)…"],
    [{ kind: "done" as const, result: { rows: 7, pages: 1, path: "/f", cancelled: false, capped: false } }, "7 rows in 1 page"],
    [
      { kind: "done" as const, result: { rows: 10000, pages: 2, path: "/f", cancelled: true, capped: false } },
      "10,000 rows in 2 pages — cancelled, partial file kept",
    ],
    [
      { kind: "done" as const, result: { rows: 10, pages: 1, path: "/f", cancelled: false, capped: true } },
      "10 rows in 1 page — row limit reached, the query had more",
    ],
    [
      { kind: "done" as const, result: { rows: 10, pages: 1, path: "/f", cancelled: true, capped: true } },
      "10 rows in 1 page — cancelled, partial file kept",
    ],
    [{ kind: "error" as const, message: "An export is already running." }, "An export is already running."],
  ])("phase line %#", (phase, text) => expect(phaseText(phase)).toBe(text));
});
