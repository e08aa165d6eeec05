// @vitest-environment jsdom
import * as Tooltip from "@radix-ui/react-tooltip";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { ResultsView, RunButton, runKeyHint } from "./ResultsView";
import { IDLE } from "./runStore";
import type { ColumnMeta } from "./types";

describe("the Run button's key hint", () => {
  it.each([
    ["WebKitGTK on Linux", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15", "Ctrl⏎"],
    ["Windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 Safari/537.36", "Ctrl⏎"],
    ["macOS", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15", "⌘⏎"],
    ["iPad", "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148", "⌘⏎"],
  ])("%s", (_label, ua, hint) => expect(runKeyHint(ua)).toBe(hint));

  it("names Ctrl on the button away from Apple systems", () => {
    const html = renderToStaticMarkup(
      <Tooltip.Provider>
        <RunButton running={false} blocked={null} onRun={() => undefined} />
      </Tooltip.Provider>,
    );
    expect(html).toContain("Ctrl⏎");
    expect(html).not.toContain("⌘");
  });
});

describe("the results grid", () => {
  const meta = (name: string, family: string): ColumnMeta => ({ name, family, typeLabel: family.toUpperCase(), typeCode: null, typeName: null, maxLen: null });
  const draw = () => {
    const result = {
      columns: ["ID", "NAME", "CREATED"],
      columnMeta: [meta("ID", "number"), meta("NAME", "text"), meta("CREATED", "date")],
      rows: [{ ID: "33", NAME: "row 33", CREATED: null }],
      rowCount: 1, maxRows: 100, durationMs: 5,
    };
    const html = renderToStaticMarkup(<ResultsView state={{ ...IDLE, status: "success", result }} authType="basic" onLoadMore={() => undefined} />);
    return new DOMParser().parseFromString(html, "text/html");
  };
  const align = (el: Element) => (el.className.includes("text-right") ? "right" : "left");

  it("aligns each header as its column's cells and separates the columns", () => {
    const doc = draw();
    const heads = [...doc.querySelectorAll("thead th")];
    const cells = [...doc.querySelectorAll("tbody td[data-col]")];
    expect(cells.map((td) => td.getAttribute("data-col"))).toEqual(["ID", "NAME", "CREATED"]);
    cells.forEach((td, i) => {
      expect(align(heads[i + 1])).toBe(align(td));
      expect(td.className).toMatch(/border-r/);
    });
    expect(align(cells[0])).toBe("right");
  });

  it("gives the spare width to an empty last column instead of the data columns", () => {
    const doc = draw();
    const row = doc.querySelector("tbody tr")!;
    const last = row.lastElementChild!;
    expect(last.hasAttribute("data-col")).toBe(false);
    expect(last.textContent).toBe("");
    expect(doc.querySelector("thead tr")!.lastElementChild!.className).toMatch(/w-full/);
    expect(row.firstElementChild!.className).toMatch(/w-px/);
  });
});
