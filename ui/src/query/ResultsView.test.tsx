// @vitest-environment jsdom
import * as Tooltip from "@radix-ui/react-tooltip";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { ResultsView, RunButton, runKeyHint } from "./ResultsView";
import { IDLE, type RunState } from "./runStore";
import type { ColumnMeta, QueryResult, Row } from "./types";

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
  const columnMeta = [meta("ID", "number"), meta("NAME", "text"), meta("CREATED", "date")];
  const rowsFrom = (from: number, to: number): Row[] =>
    Array.from({ length: to - from }, (_, i) => ({ ID: String(from + i + 1), NAME: `row ${from + i + 1}`, CREATED: null }));
  const resultOf = (rows: Row[]): QueryResult => ({ columns: ["ID", "NAME", "CREATED"], columnMeta, rows, rowCount: rows.length, maxRows: 20, durationMs: 5 });
  const success = (result: QueryResult, more = false): RunState => ({ ...IDLE, status: "success", result, hasMore: more });

  const observers: { targets: Set<Element>; callback(entries: Partial<IntersectionObserverEntry>[]): void }[] = [];
  let host: HTMLDivElement;
  let root: Root;
  const noop = () => undefined;
  const draw = (state: RunState, onLoadMore: () => void = noop) => act(() => root.render(<ResultsView state={state} authType="basic" onLoadMore={onLoadMore} />));
  const bodyRows = () => [...host.querySelectorAll("tbody tr")] as HTMLTableRowElement[];

  beforeEach(() => {
    (globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    observers.length = 0;
    (globalThis as unknown as { IntersectionObserver: unknown }).IntersectionObserver = class {
      targets = new Set<Element>();
      constructor(readonly callback: (entries: Partial<IntersectionObserverEntry>[]) => void) {
        observers.push(this);
      }
      observe(t: Element) {
        this.targets.add(t);
      }
      unobserve(t: Element) {
        this.targets.delete(t);
      }
      disconnect() {
        this.targets.clear();
      }
    };
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it("shows every loaded row with its number, its cells in column order, NULL marked, and an empty filler", () => {
    draw(success(resultOf([{ ID: "33", NAME: "", CREATED: null }, { ID: "<b>x</b>", NAME: "a\tb" }])));
    const rows = bodyRows();
    expect(rows.map((r) => [...r.cells].map((c) => c.textContent))).toEqual([
      ["1", "33", "", "NULL", ""],
      ["2", "<b>x</b>", "a\tb", "NULL", ""],
    ]);
    // A value is text, never markup.
    expect(host.querySelector("tbody b")).toBeNull();
    expect(rows[0].cells[3].querySelector("span.null")?.textContent).toBe("NULL");
    expect(rows[0].cells[2].querySelector("span.null")).toBeNull();
  });

  it("aligns each header as its column's cells and gives the spare width to the last, empty column", () => {
    draw(success(resultOf(rowsFrom(0, 1))));
    const heads = [...host.querySelectorAll("thead th")];
    const cells = [...bodyRows()[0].cells];
    const right = (el: Element) => el.classList.contains("num") || el.className.includes("text-right");
    expect(heads.slice(1, -1).map(right)).toEqual([true, false, false]);
    expect(cells.slice(1, -1).map(right)).toEqual([true, false, false]);
    expect(cells.at(-1)!.textContent).toBe("");
    // Every column has its width in the header and the page alike but the filler, which takes the spare width.
    const widthsOf = (g: Element) => [...g.children].map((c) => (c as HTMLElement).style.width);
    const [head, page] = [...host.querySelectorAll("colgroup")].map(widthsOf);
    expect(head).toHaveLength(heads.length);
    expect(head.slice(0, -1).every((w) => /^\d+px$/.test(w))).toBe(true);
    expect(head.at(-1)).toBe("");
    expect(page).toEqual(head);
    expect(heads[0].className).toMatch(/sticky/);
  });

  it("groups the rows by page and leaves the earlier pages untouched when a page is appended", () => {
    const first = rowsFrom(0, 40);
    draw(success(resultOf(first), true));
    expect(host.querySelectorAll("tbody").length).toBe(2);
    const before = bodyRows();
    draw(success(resultOf([...first, ...rowsFrom(40, 60)]), true));
    const after = bodyRows();
    expect(after.length).toBe(60);
    expect(host.querySelectorAll("tbody").length).toBe(3);
    // Each page is a table of its own.
    expect([...host.querySelectorAll(".results-page")].map((t) => t.querySelectorAll("tr").length)).toEqual([20, 20, 20]);
    // The very same row elements: nothing of the first two pages was built again.
    expect(after.slice(0, 40).every((tr, i) => tr === before[i])).toBe(true);
    expect(after[59].cells[0].textContent).toBe("60");
    expect(after[59].cells[1].textContent).toBe("60");
  });

  it("fits every column to its widest loaded text alike in the header and every page, widening for later pages only", () => {
    const colWidths = () =>
      [...host.querySelectorAll("colgroup")].map((g) => [...g.children].map((c) => Number.parseFloat((c as HTMLElement).style.width) || 0));
    const nameWidth = () => {
      const all = colWidths();
      expect(all.every((w) => w.join() === all[0].join())).toBe(true);
      return all[0][2];
    };
    const first = rowsFrom(0, 20);
    draw(success(resultOf(first), true));
    const short = nameWidth();
    const gridWidth = () => host.querySelector<HTMLElement>("[data-testid=results-grid]")!.style.width;
    expect(gridWidth()).toBe(`max(100%, ${colWidths()[0].reduce((a, b) => a + b, 0)}px)`);

    // A later page with a longer name widens that column in the header and in the earlier page too.
    const long = [...first, ...rowsFrom(20, 40).map((r, i) => (i === 7 ? { ...r, NAME: "a much longer name than any before it" } : r))];
    draw(success(resultOf(long), true));
    const wide = nameWidth();
    expect(wide).toBeGreaterThan(short);
    expect(host.querySelectorAll(".results-page colgroup")).toHaveLength(2);
    // Shorter texts after it narrow nothing.
    draw(success(resultOf([...long, ...rowsFrom(40, 60)]), true));
    expect(nameWidth()).toBe(wide);
    // A new run's widths fit its own rows.
    draw(success(resultOf(rowsFrom(0, 20))));
    expect(nameWidth()).toBe(short);
  });

  it("keeps the row numbers sticky only in the row groups near the pane's view, as it scrolls", async () => {
    // The pane (the grid's parent, here the host) shows 500 px; each group of 20 rows is 420 px tall.
    const pane = host;
    let scrolled = 0;
    const rect = (top: number, height: number) => ({ top, bottom: top + height, left: 0, right: 800, width: 800, height }) as DOMRect;
    pane.getBoundingClientRect = () => rect(0, 500);
    const place = (b: Element, i: number) => ((b as HTMLElement).getBoundingClientRect = () => rect(i * 420 - scrolled, 420));
    const frame = () => act(() => new Promise<void>((done) => requestAnimationFrame(() => done())));
    const near = () => [...host.querySelectorAll("tbody")].map((b) => b.classList.contains("near"));

    const scroll = async (top: number, left: number) => {
      scrolled = top;
      pane.scrollLeft = left;
      pane.dispatchEvent(new Event("scroll"));
      await frame();
    };

    // The page's font set, for a font that arrives late.
    const fonts = new EventTarget();
    Object.defineProperty(document, "fonts", { value: fonts, configurable: true });
    onTestFinished(() => void delete (document as { fonts?: unknown }).fonts);

    const sized = () => [...host.querySelectorAll("table.results-page")].map((t) => (t.classList.contains("sized") ? (t as HTMLElement).style.height : ""));

    draw(success(resultOf(rowsFrom(0, 200)), true));
    host.querySelectorAll("tbody").forEach(place);
    expect(sized()).toEqual(Array(10).fill(""));
    await frame();
    // On the frame after they are built, the groups are held at their heights, their contents contained.
    expect(sized()).toEqual(Array(10).fill("420px"));
    // At the pane's left edge the numbers are in place without sticking: nothing is marked, also after a scroll down.
    expect(near()).toEqual(Array(10).fill(false));
    await scroll(2100, 0);
    expect(near()).toEqual(Array(10).fill(false));
    // Scrolled sideways: within 400 px of the view.
    await scroll(0, 50);
    expect(near()).toEqual([true, true, true, false, false, false, false, false, false, false]);
    await scroll(2100, 50);
    expect(near()).toEqual([false, false, false, false, true, true, true, true, false, false]);
    // Back at the left edge, a scroll leaves the marks as they are.
    await scroll(0, 0);
    expect(near()).toEqual([false, false, false, false, true, true, true, true, false, false]);
    pane.scrollLeft = 50;
    // A new run's groups are marked without a scroll; their rows are new, so their heights are measured again.
    draw(success(resultOf(rowsFrom(0, 60))));
    expect(sized()).toEqual(["", "", ""]);
    host.querySelectorAll("tbody").forEach(place);
    scrolled = 0;
    await frame();
    expect(near()).toEqual([true, true, true]);
    expect(sized()).toEqual(["420px", "420px", "420px"]);
    // A font that arrives later may change the rows' height: the groups are measured again on the next frame.
    host.querySelectorAll("tbody").forEach((b) => ((b as HTMLElement).getBoundingClientRect = () => rect(0, 300)));
    fonts.dispatchEvent(new Event("loadingdone"));
    expect(sized()).toEqual(["", "", ""]);
    await frame();
    expect(sized()).toEqual(["300px", "300px", "300px"]);
    host.querySelectorAll("tbody").forEach(place);
    // A pane not shown (no height) leaves the marks as they are until it is shown again.
    pane.getBoundingClientRect = () => rect(0, 0);
    scrolled = 2100;
    pane.dispatchEvent(new Event("scroll"));
    await frame();
    expect(near()).toEqual([true, true, true]);
  });

  it("builds no row again when the page draws it with the same state", () => {
    const state = success(resultOf(rowsFrom(0, 60)), true);
    const onLoadMore = vi.fn();
    draw(state, onLoadMore);
    const changed: MutationRecord[] = [];
    const watch = new MutationObserver((m) => changed.push(...m));
    watch.observe(host.querySelector("table")!, { subtree: true, childList: true, attributes: true, characterData: true });
    draw(state, onLoadMore);
    draw({ ...state }, onLoadMore);
    changed.push(...watch.takeRecords());
    watch.disconnect();
    expect(changed).toEqual([]);
  });

  it("starts over with a new run's rows, and selects a clicked cell in its page only", () => {
    draw(success(resultOf(rowsFrom(0, 40))));
    const cell = bodyRows()[25].cells[2];
    act(() => cell.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect([...host.querySelectorAll("td.sel")]).toEqual([cell]);
    // The row number and the filler select nothing.
    act(() => bodyRows()[3].cells[0].dispatchEvent(new MouseEvent("click", { bubbles: true })));
    act(() => bodyRows()[3].cells[4].dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect([...host.querySelectorAll("td.sel")]).toEqual([cell]);
    act(() => bodyRows()[2].cells[1].dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect([...host.querySelectorAll("td.sel")]).toEqual([bodyRows()[2].cells[1]]);

    draw(success(resultOf([{ ID: "7", NAME: "other", CREATED: "2024-01-01" }])));
    expect(bodyRows().map((r) => [...r.cells].map((c) => c.textContent))).toEqual([["1", "7", "other", "2024-01-01", ""]]);
  });
});
