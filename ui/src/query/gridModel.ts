// How the results grid groups its rows (one table body per page) and which cell a table position is.
import type { Row } from "./types";

export interface RowGroup {
  start: number;
  end: number;
}

/** Rows per group: the result's page size, so that a further page fills new groups; 20 when it gives none. */
export function groupSize(maxRows: number): number {
  return Number.isSafeInteger(maxRows) && maxRows > 0 ? Math.min(maxRows, 500) : 20;
}

/** The groups that cover `count` rows in order: each holds `size` rows, the last one the rest. */
export function rowGroups(count: number, size: number): RowGroup[] {
  const out: RowGroup[] = [];
  for (let start = 0; start < count; start += size) out.push({ start, end: Math.min(count, start + size) });
  return out;
}

/** Whether both lists hold the very same row records from `start` up to `end`. */
export function sameRows(a: readonly Row[], b: readonly Row[], start: number, end: number): boolean {
  if (a === b) return true;
  if (a.length < end || b.length < end) return false;
  for (let i = start; i < end; i++) if (a[i] !== b[i]) return false;
  return true;
}

/**
 * The groups that reach into the band from `top` to `bottom`, as the range [first, end) of their indexes, given each
 * group's vertical extent in order (groups lie one below the other). A binary search: only a few places are read.
 */
export function groupsInBand(count: number, extent: (i: number) => { top: number; bottom: number }, top: number, bottom: number): [number, number] {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (extent(mid).bottom < top) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  while (end < count && extent(end).top <= bottom) end++;
  return [lo, end];
}

/**
 * The grid cell at a table position: `row` counts the loaded rows from 0, `cellIndex` the cells of its table row,
 * where the row number comes first and the empty filler after the last column; neither of those is a cell.
 */
export function cellAt(row: number, cellIndex: number, names: readonly string[]): { row: number; col: string } | null {
  if (!Number.isSafeInteger(row) || row < 0 || cellIndex < 1 || cellIndex > names.length) return null;
  return { row, col: names[cellIndex - 1] };
}

/** How a text is drawn: a cell's value, the muted NULL mark, or a header name. */
export type TextKind = "cell" | "null" | "head";
/** The width in pixels of a text as the grid draws it. */
export type Measure = (text: string, kind: TextKind) => number;

// What a cell adds to its text's width: padding on both sides and the right border (grid.css and the header).
const CELL_EXTRA = 8 + 8 + 1;
const NUMBER_EXTRA = 6 + 6 + 1;
// The header's family icon and the gap after it.
const HEAD_ICON = 12 + 4;
// Rounding between a measured text and the laid-out one.
const SLACK = 1;

const fitText = (w: number, extra: number) => Math.ceil(w) + extra + SLACK;

/**
 * The column widths, in whole pixels, that fit the header alone: the row-number column first, then one per column.
 * Loaded rows widen them with `widenColumns`.
 */
export function headerWidths(cols: readonly { name: string }[], measure: Measure): number[] {
  return [fitText(measure("#", "cell"), NUMBER_EXTRA), ...cols.map((c) => fitText(measure(c.name, "head"), CELL_EXTRA + HEAD_ICON))];
}

/**
 * Widens `widths` (as from `headerWidths`) to fit the rows from `start` up to `end` and the number of the last one;
 * a width never narrows, so earlier rows keep fitting. Answers whether any width changed.
 */
export function widenColumns(
  widths: number[],
  rows: readonly Row[],
  start: number,
  end: number,
  cols: readonly { name: string }[],
  measure: Measure,
): boolean {
  let changed = false;
  const grow = (k: number, px: number) => {
    if (px > (widths[k] ?? 0)) {
      widths[k] = px;
      changed = true;
    }
  };
  if (end <= start) return false;
  grow(0, fitText(measure(String(end), "cell"), NUMBER_EXTRA));
  let nullWidth = -1;
  for (let j = 0; j < cols.length; j++) {
    const name = cols[j].name;
    let most = 0;
    for (let i = start; i < end; i++) {
      const v = (rows[i] as Row | null | undefined)?.[name];
      let w: number;
      if (v === null || v === undefined) w = nullWidth < 0 ? (nullWidth = measure("NULL", "null")) : nullWidth;
      else w = measure(String(v), "cell");
      if (w > most) most = w;
    }
    grow(j + 1, fitText(most, CELL_EXTRA));
  }
  return changed;
}
