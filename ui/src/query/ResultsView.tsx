// The Results and Messages tabs, the grid with its paging sentinel and copy menu, and the toolbar's run parts.
import * as ContextMenu from "@radix-ui/react-context-menu";
import {
  AlertCircle, Binary, Calendar, CheckCircle2, CircleHelp, Clock, FileText, Hash, Loader2, Play, Timer, Type, Unplug,
} from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { CONTEXT_MENU_FIT, EDGE } from "../lib/popup";
import { Tip } from "../lib/Tip";
import { classifyFailure, FAILURE_TEXTS, isConnectionProblem } from "../connections/status";
import { toDelimitedText } from "./delimited";
import type { RunState } from "./runStore";
import { cellAt, groupSize, groupsInBand, headerWidths, rowGroups, sameRows, widenColumns, type Measure, type TextKind } from "./gridModel";
import { columnsOf, type ColumnMeta, type QueryResult, type Row } from "./types";
import "./grid.css";

const FAMILY_ICONS: Record<string, typeof Hash> = {
  number: Hash, text: Type, date: Calendar, timestamp: Clock, interval: Timer, lob: FileText, binary: Binary,
};

// The header's row-number cell and column cells; the rows' cells are styled by grid.css.
const GUTTER = "sticky left-0 z-10 whitespace-nowrap border-r border-border/50 bg-card px-1.5 text-right tabular-nums text-muted-foreground";
const SEP = "border-r border-border/50";
const alignOf = (family: string) => (family === "number" ? "text-right tabular-nums" : "text-left");

const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => undefined);

type Cell = { row: number; col: string };

// How far above and below the pane's view row groups count as near it.
const NEAR_PX = 400;

export const ResultsView = memo(function ResultsView({ state, authType, onLoadMore }: { state: RunState; authType: string; onLoadMore(): void }) {
  switch (state.status) {
    case "idle":
      return <p className="p-4 text-sm text-muted-foreground">Run a query to see results here.</p>;
    case "running":
      return (
        <div className="space-y-2 p-4" data-testid="results-running">
          {Array.from({ length: 8 }, (_, i) => (
            <div key={i} className="h-4 animate-pulse rounded bg-accent" style={{ width: `${90 - (i % 3) * 15}%` }} />
          ))}
        </div>
      );
    case "error":
      return <RunError message={state.error} authType={authType} />;
    case "success": {
      const r = state.result!;
      if (r.columns.length === 0 && r.columnMeta.length === 0)
        return (
          <p className="flex items-center gap-2 p-4 text-sm">
            <CheckCircle2 className="size-4 text-emerald-500" />
            Statement executed in {r.durationMs} ms. It returned no rows.
          </p>
        );
      return <Grid result={r} state={state} onLoadMore={onLoadMore} />;
    }
  }
});

function RunError({ message, authType }: { message: string | null; authType: string }) {
  const cls = message === null ? null : classifyFailure(message, authType);
  if (isConnectionProblem(cls)) {
    const { title, hint } = cls === "needs-login"
      ? { title: "Needs login", hint: "Log in with SSO from the connections dialog." }
      : FAILURE_TEXTS[cls as keyof typeof FAILURE_TEXTS];
    return (
      <div className="flex h-full flex-col items-center justify-center gap-1.5 p-6 text-center" data-testid="results-error" data-class={cls}>
        <Unplug className="size-6 text-muted-foreground" />
        <div className="text-sm font-semibold">{title}</div>
        {hint && <div className="max-w-md text-xs text-muted-foreground">{hint}</div>}
        <div className="max-w-xl whitespace-pre-wrap break-words font-mono text-xs text-destructive">{message}</div>
        <div className="text-xs text-muted-foreground">The query was not run.</div>
      </div>
    );
  }
  return (
    <div className="p-4" data-testid="results-error" data-class={cls ?? "query"}>
      <div className="flex items-center gap-2 text-sm font-semibold text-destructive">
        <AlertCircle className="size-4" />
        Query error
      </div>
      <pre className="mt-2 whitespace-pre-wrap break-words font-mono text-xs">{message ?? "Query failed."}</pre>
    </div>
  );
}

/** Fills a table body with the rows from `start` up to `end`: the row number, one cell per column, the filler. */
export function fillRows(body: HTMLTableSectionElement, rows: readonly Row[], start: number, end: number, cols: readonly ColumnMeta[]) {
  const doc = body.ownerDocument;
  const numeric = cols.map((c) => c.family === "number");
  const out = doc.createDocumentFragment();
  for (let i = start; i < end; i++) {
    const tr = doc.createElement("tr");
    const n = doc.createElement("td");
    n.textContent = String(i + 1);
    tr.appendChild(n);
    const row = rows[i] as Row | null | undefined;
    for (let j = 0; j < cols.length; j++) {
      const td = doc.createElement("td");
      if (numeric[j]) td.className = "num";
      const v = row?.[cols[j].name];
      if (v === null || v === undefined) {
        const nul = doc.createElement("span");
        nul.className = "null";
        nul.textContent = "NULL";
        td.appendChild(nul);
      } else td.textContent = String(v);
      tr.appendChild(td);
    }
    const filler = doc.createElement("td");
    filler.setAttribute("aria-hidden", "true");
    tr.appendChild(filler);
    out.appendChild(tr);
  }
  body.replaceChildren(out);
}

/** Gives a column group one column per width (the row number first), then the filler that takes the spare width. */
function setColumnWidths(group: HTMLTableColElement, widths: readonly number[]) {
  const doc = group.ownerDocument;
  while (group.children.length < widths.length + 1) group.appendChild(doc.createElement("col"));
  while (group.children.length > widths.length + 1) group.lastElementChild!.remove();
  widths.forEach((w, k) => ((group.children[k] as HTMLElement).style.width = `${w}px`));
  (group.children[widths.length] as HTMLElement).style.width = "";
}

// Text longer than this is measured by its start and scaled, so one huge value costs no more than a long one.
const MEASURED_CHARS = 2000;

/** Text widths in the grid's own fonts, from a canvas; an estimate from the font size where there is none. */
function measurer(el: HTMLElement): Measure {
  const cs = getComputedStyle(el);
  const size = Number.parseFloat(cs.fontSize) || 12;
  const fonts: Record<TextKind, string> = {
    cell: `${cs.fontSize} ${cs.fontFamily}`,
    null: `italic ${cs.fontSize} ${cs.fontFamily}`,
    head: `500 ${cs.fontSize} ${cs.fontFamily}`,
  };
  const ctx = typeof OffscreenCanvas === "undefined" ? null : new OffscreenCanvas(1, 1).getContext("2d");
  let font: TextKind | null = null;
  return (text, kind) => {
    const t = text.length > MEASURED_CHARS ? text.slice(0, MEASURED_CHARS) : text;
    let w = t.length * size * 0.6;
    if (ctx) {
      if (font !== kind) ctx.font = fonts[(font = kind)];
      w = ctx.measureText(t).width;
    }
    return text.length > MEASURED_CHARS ? (w * text.length) / MEASURED_CHARS : w;
  };
}

interface GroupProps {
  /** The grid's column widths as they are now. */
  widths(): readonly number[];
  rows: readonly Row[];
  start: number;
  end: number;
  cols: readonly ColumnMeta[];
  /** The selected cell when it lies in this group. */
  selected: Cell | null;
}

// One page of rows as a table of its own, laid out from its own rows: all pages and the header share fixed column
// widths, so their columns line up. The rows are built once from the DOM and kept: a change elsewhere in the page,
// or a further page, leaves the earlier pages untouched.
const RowGroupBody = memo(
  function RowGroupBody({ widths, rows, start, end, cols, selected }: GroupProps) {
    const body = useRef<HTMLTableSectionElement>(null);
    const group = useRef<HTMLTableColElement>(null);
    const shown = useRef<{ rows: readonly Row[]; end: number; cols: readonly ColumnMeta[] } | null>(null);
    useLayoutEffect(() => {
      const tb = body.current!;
      const s = shown.current;
      if (!s || s.cols !== cols || s.end !== end || !sameRows(s.rows, rows, start, end)) {
        if (!s || s.cols !== cols) setColumnWidths(group.current!, widths());
        // New rows may stand taller: the group is measured again on the next frame.
        const table = tb.parentElement!;
        table.classList.remove("sized");
        table.style.height = "";
        fillRows(tb, rows, start, end, cols);
        shown.current = { rows, end, cols };
      }
      const col = selected ? cols.findIndex((c) => c.name === selected.col) : -1;
      const td = selected && col >= 0 ? tb.rows[selected.row - start]?.cells[col + 1] : undefined;
      td?.classList.add("sel");
      return () => td?.classList.remove("sel");
    });
    return (
      <table className="results-table results-page">
        <colgroup ref={group} />
        <tbody ref={body} data-start={start} />
      </table>
    );
  },
  (a, b) =>
    a.widths === b.widths && a.start === b.start && a.end === b.end && a.cols === b.cols && a.selected === b.selected &&
    sameRows(a.rows, b.rows, a.start, a.end),
);

/** Holds each group not yet sized at its height, read before anything is written, with its contents contained. */
function holdHeights(bodies: readonly HTMLTableSectionElement[]) {
  const unsized = bodies.filter((b) => !b.parentElement!.classList.contains("sized"));
  const heights = unsized.map((b) => b.getBoundingClientRect().height);
  unsized.forEach((b, k) => {
    if (!heights[k]) return;
    const table = b.parentElement!;
    table.style.height = `${heights[k]}px`;
    table.classList.add("sized");
  });
}

function Grid({ result, state, onLoadMore }: { result: QueryResult; state: RunState; onLoadMore(): void }) {
  const { columnMeta, columns } = result;
  const cols = useMemo(() => columnsOf({ columnMeta, columns }), [columnMeta, columns]);
  const names = useMemo(() => cols.map((c) => c.name), [cols]);
  const [selected, setSelected] = useState<Cell | null>(null);
  const [menuCell, setMenuCell] = useState<Cell | null>(null);
  const sentinel = useRef<HTMLDivElement>(null);
  const grid = useRef<HTMLDivElement>(null);
  const head = useRef<HTMLTableColElement>(null);
  const watch = state.hasMore && !state.loadingMore && !state.loadMoreError;
  const groups = rowGroups(result.rows.length, groupSize(result.maxRows));

  // A sticky cell costs the browser work on every layout and scroll, so only the row groups near the pane's view
  // (marked "near") keep their row numbers sticky; the pane is the grid's scrolling parent. They are found on the
  // frame after a scroll, a resize or a change of groups, by a binary search over the groups' places: an observer of
  // every group would cost work on every frame the page draws, a key in the editor included.
  //
  // Marking turns cells sticky and back, which costs the browser a style and layout pass; so every group is held at
  // its height with its contents contained ("sized") on the frame after it is built, and marking one re-lays out
  // that group alone rather than every page of the grid. At its left edge the pane shows the row numbers where they
  // are, so the marks wait for a sideways scroll, and a scroll up or down at the left edge costs no such pass at all.
  const near = useRef<{ marked: HTMLTableSectionElement[]; frame: number; built: boolean }>({ marked: [], frame: 0, built: false });
  const markNear = useCallback(() => {
    const n = near.current;
    n.frame = 0;
    const el = grid.current;
    const pane = el?.parentElement;
    if (!el || !pane) return;
    const view = pane.getBoundingClientRect();
    // A pane not shown has no places to go by; it is looked at again when it is resized.
    if (!view.height) return;
    const bodies = el.getElementsByTagName("tbody");
    if (n.built) {
      n.built = false;
      holdHeights(Array.from(bodies));
    }
    if (pane.scrollLeft <= 0) return;
    const [first, end] = groupsInBand(bodies.length, (i) => bodies[i].getBoundingClientRect(), view.top - NEAR_PX, view.bottom + NEAR_PX);
    const now = Array.from({ length: end - first }, (_, k) => bodies[first + k]);
    holdHeights(now);
    for (const b of n.marked) if (!now.includes(b)) b.classList.remove("near");
    for (const b of now) b.classList.add("near");
    n.marked = now;
  }, []);
  const nearSoon = useCallback(() => {
    if (!near.current.frame) near.current.frame = requestAnimationFrame(markNear);
  }, [markNear]);
  useEffect(() => {
    const el = grid.current;
    const pane = el?.parentElement;
    const n = near.current;
    if (!el || !pane) return;
    pane.addEventListener("scroll", nearSoon, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(nearSoon);
    resized?.observe(pane);
    // A font that arrives after a group was held may make its rows taller or shorter: every group is measured again.
    const fonts = document.fonts as FontFaceSet | undefined;
    const remeasure = () => {
      for (const t of el.querySelectorAll<HTMLElement>(".results-page.sized")) {
        t.classList.remove("sized");
        t.style.height = "";
      }
      n.built = true;
      nearSoon();
    };
    fonts?.addEventListener?.("loadingdone", remeasure);
    return () => {
      fonts?.removeEventListener?.("loadingdone", remeasure);
      pane.removeEventListener("scroll", nearSoon);
      resized?.disconnect();
      cancelAnimationFrame(n.frame);
      n.frame = 0;
    };
  }, [nearSoon]);
  useLayoutEffect(() => {
    near.current.built = true;
    nearSoon();
  }, [nearSoon, groups.length, cols]);

  useEffect(() => setSelected(null), [result.columns, state.ranQuery]);

  // Column widths fit the header and every loaded row, measured from the texts (no layout is read) as pages arrive;
  // they only grow, and a change is written to the header's and every page's columns. The grid is as wide as its
  // columns need and at least as wide as the pane; the filler column takes the rest.
  const fit = useRef<{ cols: readonly ColumnMeta[] | null; upTo: number; widths: number[]; measure: Measure | null }>({
    cols: null, upTo: 0, widths: [], measure: null,
  });
  const widths = useCallback(() => fit.current.widths, []);
  useLayoutEffect(() => {
    const el = grid.current!;
    const f = fit.current;
    const measure = (f.measure ??= measurer(el));
    const rows = result.rows;
    let changed = false;
    if (f.cols !== cols || rows.length < f.upTo) {
      f.cols = cols;
      f.upTo = 0;
      f.widths = headerWidths(cols, measure);
      changed = true;
    }
    if (widenColumns(f.widths, rows, f.upTo, rows.length, cols, measure)) changed = true;
    f.upTo = rows.length;
    if (!changed) return;
    setColumnWidths(head.current!, f.widths);
    el.querySelectorAll<HTMLTableColElement>(".results-page colgroup").forEach((g) => setColumnWidths(g, f.widths));
    el.style.width = `max(100%, ${f.widths.reduce((a, b) => a + b, 0)}px)`;
  });

  useEffect(() => {
    const el = sentinel.current;
    if (!watch || !el) return;
    const obs = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && onLoadMore(), {
      root: null,
      rootMargin: "80px",
    });
    obs.observe(el);
    return () => obs.disconnect();
  }, [watch, onLoadMore, result.rows.length]);

  // The cell under the pointer: a data cell of a row group (not the row number, the filler or the header).
  const cellOf = (target: EventTarget | null): Cell | null => {
    const td = (target as Element | null)?.closest?.("td") as HTMLTableCellElement | null;
    const tr = td?.parentElement as HTMLTableRowElement | null | undefined;
    const tb = tr?.parentElement as HTMLTableSectionElement | null | undefined;
    if (!td || !tr || !tb?.dataset.start) return null;
    const cell = cellAt(Number(tb.dataset.start) + tr.sectionRowIndex, td.cellIndex, names);
    return cell && cell.row < result.rows.length ? cell : null;
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "c" && selected && !window.getSelection()?.toString()) {
      e.preventDefault();
      copy(toDelimitedText([selected.col], [result.rows[selected.row]], "\t", false));
    }
  };

  const item = "rounded px-2 py-1.5 outline-none data-[disabled]:opacity-40 data-[highlighted]:bg-accent";
  const menuRow = menuCell ? result.rows[menuCell.row] : null;

  return (
    <ContextMenu.Root onOpenChange={(o) => !o && setMenuCell(null)}>
      <ContextMenu.Trigger asChild>
        <div
          ref={grid}
          tabIndex={0}
          onKeyDown={onKeyDown}
          onContextMenu={(e) => setMenuCell(cellOf(e.target))}
          onClick={(e) => {
            const cell = cellOf(e.target);
            if (cell) setSelected(cell);
          }}
          className="results-grid min-w-full font-mono text-xs outline-none"
          data-testid="results-grid"
        >
          <div className="sticky top-0 z-20 bg-card">
            <table className="results-table">
              <colgroup ref={head} />
              <thead>
                <tr>
                  <th className={`${GUTTER} border-b border-border py-1 font-normal`}>#</th>
                  {cols.map((c) => {
                    const Icon = FAMILY_ICONS[c.family] ?? CircleHelp;
                    return (
                      <th key={c.name} title={c.typeLabel} className={`${SEP} whitespace-nowrap border-b border-border px-2 py-1 font-medium ${alignOf(c.family)}`}>
                        <span className="inline-flex items-center gap-1">
                          <Icon className="size-3 shrink-0 text-muted-foreground" aria-label={c.typeLabel} role="img" />
                          {c.name}
                        </span>
                      </th>
                    );
                  })}
                  <th aria-hidden className="border-b border-border p-0" />
                </tr>
              </thead>
            </table>
          </div>
          {groups.map((g) => (
            <RowGroupBody
              key={g.start}
              widths={widths}
              rows={result.rows}
              start={g.start}
              end={g.end}
              cols={cols}
              selected={selected && selected.row >= g.start && selected.row < g.end ? selected : null}
            />
          ))}
          {(state.hasMore || state.loadingMore || state.loadMoreError) && (
            <div ref={sentinel} className="flex h-8 items-center gap-2 px-3 text-xs" data-testid="grid-sentinel">
              {state.loadingMore && (
                <>
                  <Loader2 className="size-3.5 animate-spin" /> Loading more…
                </>
              )}
              {state.loadMoreError && !state.loadingMore && (
                <>
                  <span className="text-destructive">Couldn't load more rows</span>
                  <span className="min-w-0 max-w-md truncate text-muted-foreground" title={state.loadMoreError}>{state.loadMoreError}</span>
                  <button type="button" onClick={onLoadMore} className="rounded-md border border-border px-2 py-0.5 hover:bg-accent">
                    Retry
                  </button>
                </>
              )}
            </div>
          )}
        </div>
      </ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content
          collisionPadding={EDGE}
          className={`z-50 min-w-56 rounded-md border border-border bg-popover p-1 text-xs text-popover-foreground shadow-md ${CONTEXT_MENU_FIT}`}
        >
          <ContextMenu.Item className={item} disabled={!menuCell} onSelect={() => menuCell && copy(toDelimitedText([menuCell.col], [menuRow!], "\t", false))}>
            Copy cell
          </ContextMenu.Item>
          <ContextMenu.Item className={item} disabled={!menuCell} onSelect={() => menuRow && copy(toDelimitedText(names, [menuRow], "\t", false))}>
            Copy row
          </ContextMenu.Item>
          <ContextMenu.Item className={item} disabled={!menuCell} onSelect={() => menuRow && copy(toDelimitedText(names, [menuRow], "\t", true))}>
            Copy row with headers
          </ContextMenu.Item>
          <ContextMenu.Separator className="my-1 h-px bg-border" />
          <ContextMenu.Item className={item} onSelect={() => copy(toDelimitedText(names, result.rows, "\t", true))}>
            Copy all loaded rows (tab-separated)
          </ContextMenu.Item>
          <ContextMenu.Item className={item} onSelect={() => copy(toDelimitedText(names, result.rows, ",", true))}>
            Copy all loaded rows as CSV
          </ContextMenu.Item>
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

export const MessagesView = memo(function MessagesView({ state }: { state: RunState }) {
  const base = "p-4 font-mono text-xs";
  if (state.status === "idle") return <p className={`${base} text-muted-foreground`}>Ready.</p>;
  if (state.status === "running") return <p className={base}>Executing query…</p>;
  if (state.status === "error") return <p className={`${base} whitespace-pre-wrap text-destructive`}>{state.error}</p>;
  return (
    <p className={base}>
      Query returned {state.result!.rowCount} rows in {state.result!.durationMs} ms.
    </p>
  );
});

/**
 * The Run button's key hint for a user agent: the editor binds the run keys to Cmd where it takes the system for an
 * Apple one (by the same reading of the user agent) and to Ctrl everywhere else.
 */
export function runKeyHint(userAgent: string): string {
  return /Macintosh|iPad|iPhone/.test(userAgent) ? "⌘⏎" : "Ctrl⏎";
}

const userAgent = () => (typeof navigator === "undefined" ? "" : navigator.userAgent);

export function RunButton({ running, blocked, onRun }: { running: boolean; blocked: string | null; onRun(): void }) {
  return (
    <Tip label={blocked}>
      <span>
        <button
          type="button"
          data-testid="run-button"
          disabled={running || blocked !== null}
          onClick={onRun}
          className="flex h-7 items-center gap-1.5 rounded-md bg-emerald-600 px-2.5 text-xs font-medium text-white hover:bg-emerald-500 disabled:pointer-events-none disabled:opacity-40"
        >
          {running ? <Loader2 className="size-3.5 animate-spin" /> : <Play className="size-3.5" />}
          Run
          <span className="hidden text-[10px] opacity-70 @min-[34rem]:inline">{runKeyHint(userAgent())}</span>
        </button>
      </span>
    </Tip>
  );
}

/** One item of the toolbar's status: kept whole, set apart from its neighbours by the status row's dividers. */
export const STATUS_ITEM = "shrink-0 whitespace-nowrap px-2 text-xs tabular-nums";

export function RunSummary({ state }: { state: RunState }): ReactNode {
  const r = state.result;
  const loaded = r?.rows.length ?? 0;
  return (
    <>
      {state.status === "error" && <span className={`${STATUS_ITEM} text-destructive`} data-testid="run-failed">Failed</span>}
      {state.status === "success" &&
        (state.hasMore ? (
          <Tip label="More rows exist — scroll to the bottom of the results to load them.">
            <span className={`${STATUS_ITEM} text-muted-foreground`} data-testid="row-count">{`${loaded} of …`}</span>
          </Tip>
        ) : (
          <span className={`${STATUS_ITEM} text-muted-foreground`} data-testid="row-count">{`${loaded} of ${loaded}`}</span>
        ))}
      {r && state.status !== "running" && (
        <span className={`${STATUS_ITEM} ${state.status === "error" ? "text-destructive" : "text-muted-foreground"}`} data-testid="run-duration">
          {r.durationMs} ms
        </span>
      )}
    </>
  );
}
